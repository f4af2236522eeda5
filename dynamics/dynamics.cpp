// Force law and Runge-Kutta step. Every operation stands in the order the
// results depend on; the build forbids fused multiply-add contraction.
//
// The power function dominates the cost, so everything around it is kept
// nearly free: the bars are taken in blocks, first all squared distances of a
// block (two bars per vector operation), then the block's powers in one call
// of pow15_n (the exact fast x^1.5 of lanes.h, the vectors of the path in
// use), then the sums in bar order. Splitting the loop this way changes no
// operation and no order of the additions.
#include "dynamics.h"

#include "force_law.h"
#include "lanes.h"

#include <cmath>
#include <cstring>

namespace {

// Bars per block: the scratch arrays of one block live on the stack.
constexpr int block = 32;

// Two reals side by side: element-wise arithmetic, each element rounded as a
// lone real would be.
typedef double pair __attribute__((vector_size(16)));

inline pair load_pair(const double* p) {
    pair v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

struct accel {
    double ax, ay;
};

// Acceleration of a particle at (x0, y0) by the bars of f (a copy, so that
// its members stay in registers across the calls of pow15_n); with per_bar,
// bar k of strength f.qbar[k], else every bar of strength f.q.
template <bool per_bar> inline accel acceleration(force_field f, double x0, double y0) {
    pair a = {0.0, 0.0}; // ax, ay
    const pair shared = {f.q, f.q};
    const int nbar = f.nbar;
    for (int k0 = 0; k0 < nbar; k0 += block) {
        const int n = nbar - k0 < block ? nbar - k0 : block;
        const double* xb = f.xbar + k0;
        const double* yb = f.ybar + k0;
        pair dxy[block]; // dx, dy of each bar
        double r3[block];
        int k = 0;
        for (; k + 1 < n; k += 2) { // two bars at a time
            const pair dx = x0 - load_pair(xb + k);
            const pair dy = y0 - load_pair(yb + k);
            const pair r2 = dx * dx + dy * dy;
            std::memcpy(r3 + k, &r2, sizeof r2);
            dxy[k] = pair{dx[0], dy[0]};
            dxy[k + 1] = pair{dx[1], dy[1]};
        }
        if (k < n) {
            const double dx = x0 - xb[k];
            const double dy = y0 - yb[k];
            r3[k] = dx * dx + dy * dy;
            dxy[k] = pair{dx, dy};
        }
        pow15_n(r3, r3, n); // std::pow(r3[k], 1.5), bit for bit
        for (k = 0; k < n; ++k) {
            // r3 is a power of a sum of squares, never below +0, so the held
            // denominator compiles to a single maximum instruction.
            const double d = force_law::held(r3[k]);
            const pair q = per_bar ? pair{f.qbar[k0 + k], f.qbar[k0 + k]} : shared;
            a = a + force_law::component(q, dxy[k], pair{d, d});
        }
    }
    return {a[0], a[1]};
}

// The acceleration by the bars of a law of the table other than the
// inverse square: each bar's force as the law gives it, added in bar order.
accel law_acceleration(const force_field& f, double x0, double y0) {
    double ax = 0.0, ay = 0.0;
    for (int k = 0; k < f.nbar; ++k) {
        const double dx = x0 - f.xbar[k];
        const double dy = y0 - f.ybar[k];
        const double r2 = dx * dx + dy * dy;
        double fx, fy;
        f.law->force(f.law_values, bar_strength(f, k), dx, dy, r2, pow15(r2), fx, fy);
        ax = ax + fx;
        ay = ay + fy;
    }
    return {ax, ay};
}

// The divergence guard over the first nf components of y.
inline bool bounded(int nf, double t, const double* y, divergence& div) {
    for (int j = 0; j < nf; ++j) {
        if (std::fabs(y[j]) > divergence_bound) {
            div = {t, j + 1, y[j]};
            return false;
        }
    }
    return true;
}

// dgl; nf bounds the divergence guard.
inline bool derivatives(force_field f, int nf, double t, const double* y, double* dydt,
                        divergence& div) {
    if (!bounded(nf, t, y, div)) return false;
    const accel a = f.law != nullptr    ? law_acceleration(f, y[0], y[1])
                    : f.qbar != nullptr ? acceleration<true>(f, y[0], y[1])
                                        : acceleration<false>(f, y[0], y[1]);
    dydt[0] = y[2];
    dydt[1] = y[3];
    dydt[2] = a.ax;
    dydt[3] = a.ay;
    return true;
}

// runge for the four equations of one particle: the general step below with
// vectors of fixed length 4, the four evaluations as one loop so that the
// force law is compiled once. Per stage: the trial state y + (k h) c with
// c = 0.5, 0.5, 1 (k h 1 is k h exactly), and the weighted sum
// k1/6 + k2/3 + k3/3 + k4/6 added up in its order, from -0 (-0 + x is x for
// every x, a zero's sign included).
bool runge4(const force_field& f, double h, double t, double* y, divergence& div) {
    const double th = t + h * 0.5;
    const double times[4] = {t, th, th, t + h};
    const double trial[3] = {0.5, 0.5, 1.0};
    const double weight[3] = {6, 3, 3};
    double k[4], yt[4] = {y[0], y[1], y[2], y[3]};
    double s[4] = {-0.0, -0.0, -0.0, -0.0};
    for (int stage = 0;; ++stage) {
        if (!derivatives(f, 4, times[stage], yt, k, div)) return false;
        if (stage == 3) break;
        for (int j = 0; j < 4; ++j) {
            yt[j] = y[j] + k[j] * h * trial[stage];
            s[j] = s[j] + k[j] / weight[stage];
        }
    }
    for (int j = 0; j < 4; ++j)
        y[j] = y[j] + h * (s[j] + k[j] / 6);
    return true;
}

} // namespace

bool dgl(const force_field& f, int nf, double t, const double* y, double* dydt, divergence& div) {
    return derivatives(f, nf, t, y, dydt, div);
}

step_status runge(const force_field& f, int nf, double h, double t, double* y, divergence& div) {
    if (nf > nfmax) return step_status::too_many_equations;
    if (nf == 4) return runge4(f, h, t, y, div) ? step_status::ok : step_status::diverged;
    // Components beyond nf stay zero, so dgl never reads an unset value.
    double k1[nfmax] = {}, k2[nfmax] = {}, k3[nfmax] = {}, k4[nfmax] = {};
    double yt[nfmax] = {};
    for (int j = 0; j < nf; ++j)
        yt[j] = y[j];
    if (!dgl(f, nf, t, yt, k1, div)) return step_status::diverged;
    double th = t + h * 0.5;
    for (int j = 0; j < nf; ++j)
        yt[j] = y[j] + k1[j] * h * 0.5;
    if (!dgl(f, nf, th, yt, k2, div)) return step_status::diverged;
    for (int j = 0; j < nf; ++j)
        yt[j] = y[j] + k2[j] * h * 0.5;
    if (!dgl(f, nf, th, yt, k3, div)) return step_status::diverged;
    for (int j = 0; j < nf; ++j)
        yt[j] = y[j] + k3[j] * h;
    if (!dgl(f, nf, t + h, yt, k4, div)) return step_status::diverged;
    for (int j = 0; j < nf; ++j)
        y[j] = y[j] + h * (k1[j] / 6 + k2[j] / 3 + k3[j] / 3 + k4[j] / 6);
    return step_status::ok;
}
