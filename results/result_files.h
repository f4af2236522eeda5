// The names of a run's result files of both formats, so that a run owns
// every one of them in its directory: output.txt, or the HDF5 snapshots
// output_<step>.h5 with outscreen.h5 and their description output.xmf2
// (outscreen.txt is written by both).
#pragma once

#include "formats.h"

#include <string>

// Whether name is one of the HDF5 results: output_<step>.h5, outscreen.h5,
// output.xmf2.
bool hdf5_result_name(const std::string& name);

// The result file whose temporary file name is (.<result>.part or
// .<result>.<token>.part), or empty.
std::string temporary_for(const std::string& name);

// The printing process, under the run's lock, before the first step: removes
// what an earlier run of another format left (a text run: the HDF5 results
// and their temporary files; an HDF5 run: output.txt), so that the tools do
// not read one run's snapshots beside another's histogram. Only files and
// links: a directory of such a name is left. errno value or 0, with the name
// it is about.
int remove_other_format(output_format format, std::string& failed);
