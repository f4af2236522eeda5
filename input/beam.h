// The starting beam.
#pragma once

#include "run_context.h"

// Fills this process's rows of state with the starting beam for one or two
// slits: every particle on the line x = rx0 with the common velocity, spread
// evenly in height across the openings.
void setup_beam(run_context& ctx);

// The starting state of the particle with index r (from 0): x, y, vx, vy.
void beam_row(const run_parameters& p, int r, double* row);
