// The energy of one particle among the bars, E = |v|^2 / 2 + sum of q / r_k,
// which the motion conserves wherever the force is the inverse-square law
// (outside the hold of the denominator near a bar).
#pragma once

#include "dynamics.h"

// The energy of the particle in state y = (x, y, vx, vy).
double energy(const force_field& f, const double* y);

// The potential energy at (x, y): the sum over the bars of q / r_k.
double potential(const force_field& f, double x, double y);

// Whether the particle at (x, y) lies within the distance of a bar at which
// the force's denominator r^3 is held at 1e-10 (r below about 4.6e-4): there
// the force is not the gradient of the potential, and its energy may change.
bool inside_hold(const force_field& f, double x, double y);

// The smallest distance from (x, y) to a bar; infinity without bars.
double closest_bar(const force_field& f, double x, double y);
