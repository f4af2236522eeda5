// The energy of one particle among the bars, E = |v|^2 / 2 + the potential of
// the force as applied (force_law.h: q / r_k outside the hold near a bar,
// and inside it the quadratic potential that meets q / r at its edge). The
// exact motion keeps it everywhere.
#pragma once

#include "dynamics.h"

// The energy of the particle in state y = (x, y, vx, vy).
double energy(const force_field& f, const double* y);

// The energies of the n particles of the table y (4 values each, one after
// the other) into e, bit for bit those of energy(): the powers of a block of
// particles at a time taken in the vectors of the machine.
void energies(const force_field& f, const double* y, int n, double* e);

// The potential energy at (x, y), summed over the bars.
double potential(const force_field& f, double x, double y);

// The relative drift of energy e from e0.
double relative_drift(double e, double e0);

// The closest pass to a bar of a particle with energy e moving at (x, y) with
// velocity (vx, vy), on the orbit the bar alone would give it: the distance
// r_p where |L|^2 / (2 r^2) + q / r = e, L its angular momentum about the bar
// (0 for a head-on approach to an attracting bar). And the time of that
// pass, sqrt(r_p^3 / |q|).
struct bar_pass {
    double distance, time;
};
bar_pass closest_pass(const force_field& f, double e, const double* y);

// A step length that would keep the drift under the tolerance, from the
// largest drift seen with step dt, the time the closest pass to a bar takes
// and the depth of the bar's well there (|q| / r_p over the beam's kinetic
// energy at the start; 0 when unknown). While the drift is small (up to 0.5)
// and dt at most twice the pass time, the error of a fourth-order step falls
// as dt^4: that estimate, with a margin, and at most 0.44 dt. Beyond, a
// share of the pass time (0.3, less for a well deeper than 8), and no more
// than a wider-margined dt^4 estimate while the drift is up to 1. Without a
// finite drift beyond the tolerance, dt / 10 and at most that share.
double suggested_step(double dt, double drift, double tolerance, double pass_time, double depth);
