// output.xmf2: an XDMF 2 description of a run's HDF5 snapshots, written
// beside them, with which ParaView opens every snapshot as one time series
// without extra modules. It holds no data: each snapshot is a grid of one
// vertex per particle whose coordinates, velocity and particle number point
// at the datasets of output_<step>.h5.
//
// The name ends in .xmf2 because that is the extension only ParaView's XDMF
// 2 reader claims: its XDMF 3 reader, which takes .xmf by default, cannot
// read coordinates kept in separate datasets (ParaView 5.11).
#pragma once

#include "run_context.h"

#include <string>
#include <vector>

constexpr const char* xdmf_name = "output.xmf2";

// The text of the description of the snapshots of the given steps (in the
// order of time), every file holding nmax particles.
std::string xdmf_text(const run_context& ctx, const std::vector<int>& steps);

// The printing process: writes the description of the snapshots of steps
// into temporary (made anew, never through a link), syncs it and renames it
// to xdmf_name. errno value or 0; temporary is gone either way.
int write_xdmf(const run_context& ctx, const std::vector<int>& steps, const std::string& temporary);
