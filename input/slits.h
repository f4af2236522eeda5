// The geometry of a parameter file: the wall at x = 0 with one slit or two
// (nslit), their openings and the starting beam's bands from ys and y1, and
// the screen at x = xd, yd high, with ns bins.
#pragma once

#include "geometry.h"
#include "parameters.h"

#include <string>

// One slit is open for |y| <= 2 ys + y1, twice the starting beam's height;
// two slits for y1/2 <= |y| <= y1/2 + ys, the beam filling both. nslit is 1
// or 2 (check_parameters).
geometry slit_geometry(const run_parameters& p);

// What the openings of slit_geometry(p) come from, in words, for the
// warning that none is open.
std::string openings_rule(const run_parameters& p);

// The geometry of a run with parameters p, as load_input puts it in the run's
// context: the one place that chooses how the input builds it.
geometry run_geometry(const run_parameters& p);
