// Results in HDF5 (--format hdf5), laid out by the openPMD standard 1.1.0:
// one file per snapshot, output_<step>.h5 (file-based iteration encoding),
// holding every particle's x, y, vx, vy as 64-bit reals and its number, and
// the run's parameters as attributes of the root group; and the histogram in
// outscreen.h5 beside outscreen.txt, its counts as 64-bit integers with the
// bins' edges.
//
// A snapshot is written into a hidden temporary file (.output_<step>.h5.part)
// that is closed and then renamed, so that output_<step>.h5 is either a whole
// snapshot or absent. Every process writes its own particles into the same
// file at once (HDF5's MPI-IO driver in the MPI build), the threads of a
// process filling the buffer of each record.
#pragma once

#include "formats.h"
#include "run_context.h"
#include "sinks.h"

#include <memory>
#include <string>

// The file name of the snapshot of step it.
std::string hdf5_snapshot_name(int it);

// make_hdf5_snapshots (formats.h), every process: the HDF5 results of the run
// in ctx, with their buffer (std::bad_alloc when it cannot be obtained);
// nullptr when this build has no HDF5 (hdf5_built). behind (the same on every process): whether
// snapshots may be written behind the steps, as output.txt's are (see snapshot_file), where every
// process's share fits in a buffer of moderate size; the main thread of
// every process then writes the file at the start of the next chunk, with
// the calls that every process makes together. What they record of the run
// (length_after) is -1 for every step: output.txt is not written.

// The printing process: writes outscreen.h5 with the histogram ctx.hist (the
// sum over the processes) after step it.
// identity: the run's (run_identity.h), an attribute of the root group.
file_failure write_hdf5_histogram(const run_context& ctx, int it, std::uint64_t identity,
                                  const run_verdicts& verdicts = {});
