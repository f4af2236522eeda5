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
// The starting state of the particle with index r of the run of ctx: its
// setup file's sampled beam, or beam_row in ctx.geom.
void start_row(const run_context& ctx, int r, double* row);
