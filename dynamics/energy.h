// The energy of one particle among the bars, E = |v|^2 / 2 + sum of q / r_k,
// which the motion conserves wherever the force is the inverse-square law
// (outside the hold of the denominator near a bar).
#pragma once

#include "dynamics.h"

// The energy of the particle in state y = (x, y, vx, vy).
double energy(const force_field& f, const double* y);

// The potential energy at (x, y): the sum over the bars of q / r_k.
double potential(const force_field& f, double x, double y);
