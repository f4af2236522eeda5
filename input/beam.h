// The starting beam.
#pragma once

#include "geometry.h"
#include "run_context.h"

// Fills this process's rows of state with the starting beam: every particle
// on the line x = rx0 with the common velocity, spread evenly in height
// across the bands of the run's geometry (ctx.geom).
void setup_beam(run_context& ctx);

// The starting state of the particle with index r (from 0): x, y, vx, vy,
// in geometry g; without g, in the geometry run_geometry(p).
void beam_row(const run_parameters& p, const geometry& g, int r, double* row);
void beam_row(const run_parameters& p, int r, double* row);
