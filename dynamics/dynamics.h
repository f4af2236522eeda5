// Particle dynamics of slitbeam: the inverse-square force of the bars (dgl)
// and one classical fourth-order Runge-Kutta step (runge).
#pragma once

#include "force_laws.h"

// Capacity of the Runge-Kutta work vectors.
constexpr int nfmax = 10;

// What dgl needs of the run: the bar positions, nbar of each, and their
// strengths: q for every bar, or with qbar, qbar[k] for bar k.
struct force_field {
    double q = 0.0;
    int nbar = 0;
    const double* xbar = nullptr;
    const double* ybar = nullptr;
    const double* qbar = nullptr;
    // A law of the table of laws other than the inverse square, with its
    // parameter values: the scalar path (nullptr: the inverse square, on the
    // vector kernels).
    const law_entry* law = nullptr;
    const double* law_values = nullptr;
};

// The strength of bar k.
inline double bar_strength(const force_field& f, int k) {
    return f.qbar != nullptr ? f.qbar[k] : f.q;
}

// Whether a pass at distance r from a bar lies inside the hold of f's law,
// where its force no longer grows (a law without a hold: never).
inline bool inside_hold(const force_field& f, double r) {
    if (f.law == nullptr) return inverse_square::inside_hold(r);
    return r * r < f.law->hold_r2(f.law_values);
}

// A state component beyond the divergence bound: the time and state of the
// evaluation under way, the component number j (from 1) and its value.
struct divergence {
    double t = 0.0;
    int j = 0;
    double value = 0.0;
};

// Largest magnitude a state component may have.
constexpr double divergence_bound = 1.0e100;

// Right-hand side of the equations of motion of one particle: dydt receives
// dx/dt, dy/dt, dvx/dt, dvy/dt for the state y = (x, y, vx, vy). The first nf
// components of y are checked against the divergence bound first; returns
// false (and fills div, leaving dydt alone) when one lies beyond it.
bool dgl(const force_field& f, int nf, double t, const double* y, double* dydt, divergence& div);

// What one Runge-Kutta step came to.
enum class step_status {
    ok,                 // y holds the state after the step
    diverged,           // an evaluation met a diverging state; div tells which
    too_many_equations, // nf exceeds nfmax; nothing was evaluated
};

// Advances y (nf components) by one step of length h from time t. Unless the
// step is ok, y is left as it was.
step_status runge(const force_field& f, int nf, double h, double t, double* y, divergence& div);
