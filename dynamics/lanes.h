// Several particles stepped side by side, one particle per vector lane, and
// the fast exact power x^1.5 that the force law is built on. Every lane does
// exactly the operations of the one-particle step in the same order, so each
// particle gets the bits that runge(f, 4, ...) gives it, on every code path.
#pragma once

#include "dynamics.h"

// Most particles one call of runge_lanes advances.
constexpr int max_lanes = 4;
// Most particles one call of runge_lanes_wide advances.
constexpr int max_wide_lanes = 32;

// The code paths of the force law. Each gives the same bits.
enum class simd_path {
    scalar,   // plain C++, for every CPU
    baseline, // SSE2, two lanes: every x86-64
    avx2,     // AVX2 with FMA, four lanes
    avx512,   // AVX-512 (F, DQ) with FMA, eight lanes
};

// The fastest path this CPU can run.
simd_path best_simd_path();
// Whether this CPU can run path p.
bool simd_path_available(simd_path p);
// Chooses the path for the rest of the process; call once at start-up, before
// any stepping. Without a call, the fastest path is used.
void use_simd_path(simd_path p);
simd_path current_simd_path();
// Short name of a path, as --version prints it.
const char* simd_path_name(simd_path p);

// x^1.5 with exactly the bits of std::pow(x, 1.5), for every double x.
double pow15(double x);

// pow15 of x[0] to x[n-1] into out (which may be x), with the vectors of the
// path in use: the form the force law of runge takes its powers in.
void pow15_n(const double* x, double* out, int n);

// k[i] / 3 and k[i] / 6 for i < n as the lane step forms them on the path
// in use (without a division where it can); for the tests.
void step_weights_n(const double* k, double* third, double* sixth, int n);

// Whether pow15 answers x from its own estimate rather than through
// std::pow; for the tests and the benchmarks.
bool pow15_answers_itself(double x);

// Advances the n particles (1 <= n <= max_lanes) whose states stand one after
// another in y (x, y, vx, vy each) by one Runge-Kutta step of length h from
// time t. Returns a mask: bit l is set when particle l met a diverging state,
// whose state is then left as it was, with div[l] telling where. The other
// particles are advanced.
unsigned runge_lanes(const force_field& f, double h, double t, double* y, int n, divergence* div);

// runge_lanes for up to max_wide_lanes particles (1 <= n <= max_wide_lanes):
// the same results, with more particles in flight at once, so that the long
// latencies of roots and divisions overlap.
unsigned runge_lanes_wide(const force_field& f, double h, double t, double* y, int n,
                          divergence* div);

// runge_lanes_wide for the fixed step, which also tells which particles
// crossed the line x = wall or the line x = line towards +x in the step, or
// the line x = wall back towards -x, as
// a mask (bit l of crossed; diverged particles left out), and where each
// particle stood before the step (xold[l], yold[l] for l < n).
unsigned runge_lanes_watched(const force_field& f, double h, double t, double* y, int n,
                             divergence* div, double wall, double line, unsigned& crossed,
                             double* xold, double* yold);

// Most particles one call of accelerations takes.
constexpr int max_accel_lanes = 8;

// The accelerations of the n particles (1 <= n <= max_accel_lanes) at (x[l], y[l]),
// one per lane: for every lane l in live, ax[l] and ay[l] receive the bits of
// dydt[2] and dydt[3] that dgl gives, on every path; the other lanes are left
// alone. The inverse square is evaluated in the vectors of the path, any
// other law of f one particle at a time by dgl (the scalar path).
void accelerations(const force_field& f, const double* x, const double* y, int n, unsigned live,
                   double* ax, double* ay);
