// Energy of a particle, for the check that a run conserves it.
#include "energy.h"

#include "force_law.h"
#include "lanes.h"

#include <cmath>

namespace {

// The potential of bar strength q at r2, r3 under the law of f.
inline double bar_potential(const force_field& f, double q, double r2, double r3) {
    return f.law != nullptr ? f.law->potential(f.law_values, q, r2, r3)
                            : force_law::potential(q, r2, r3);
}

} // namespace

double potential(const force_field& f, double x, double y) {
    double u = 0.0;
    for (int k = 0; k < f.nbar; ++k) {
        const double dx = x - f.xbar[k], dy = y - f.ybar[k];
        const double r2 = dx * dx + dy * dy;
        u += bar_potential(f, bar_strength(f, k), r2, pow15(r2));
    }
    return u;
}

double energy(const force_field& f, const double* y) {
    return 0.5 * (y[2] * y[2] + y[3] * y[3]) + potential(f, y[0], y[1]);
}

void energies(const force_field& f, const double* y, int n, double* e) {
    // A block of particles at a time: for each bar in turn, the squared
    // distances of the block, their powers together, and each potential
    // added in the order energy() adds it.
    constexpr int block = 64;
    double r2[block], r3[block], u[block];
    for (int i0 = 0; i0 < n; i0 += block) {
        const int m = n - i0 < block ? n - i0 : block;
        const double* s = y + 4 * static_cast<std::size_t>(i0);
        for (int i = 0; i < m; ++i)
            u[i] = 0.0;
        for (int k = 0; k < f.nbar; ++k) {
            for (int i = 0; i < m; ++i) {
                const double dx = s[4 * i] - f.xbar[k], dy = s[4 * i + 1] - f.ybar[k];
                r2[i] = dx * dx + dy * dy;
            }
            pow15_n(r2, r3, m);
            const double q = bar_strength(f, k);
            for (int i = 0; i < m; ++i)
                u[i] += bar_potential(f, q, r2[i], r3[i]);
        }
        for (int i = 0; i < m; ++i) {
            const double* p = s + 4 * i;
            e[i0 + i] = 0.5 * (p[2] * p[2] + p[3] * p[3]) + u[i];
        }
    }
}

double relative_drift(double e, double e0) {
    const double d = std::fabs(e - e0);
    return e0 != 0 ? d / std::fabs(e0) : d;
}

bar_pass closest_pass(const force_field& f, double e, const double* y) {
    bar_pass best{INFINITY, INFINITY};
    for (int k = 0; k < f.nbar; ++k) {
        const double q = bar_strength(f, k);
        const double dx = y[0] - f.xbar[k], dy = y[1] - f.ybar[k];
        const double L = dx * y[3] - dy * y[2];
        double rp;
        if (q == 0) {
            rp = INFINITY;
        } else if (L == 0) {
            rp = q > 0 && e > 0 ? q / e : 0; // a head-on approach
        } else {
            // The smaller root of e r^2 - q r - L^2 / 2 = 0, in a form that
            // holds for every sign of e.
            const double d = q * q + 2 * e * L * L;
            rp = d >= 0 ? L * L / (std::sqrt(d) - q) : INFINITY;
        }
        if (!(rp >= 0)) continue;
        if (rp < best.distance) best = {rp, std::sqrt(rp * rp * rp / std::fabs(q))};
    }
    return best;
}

double suggested_step(double dt, double drift, double tolerance, double pass_time, double depth) {
    // The figures are calibrated on the examples and on runs of their own
    // (docs/energy-hint.md): the hint falls within a factor 2 below the largest
    // step that passes, and a run at the hinted step passes.
    constexpr double margin = 0.8;     // under the fourth-power estimate
    constexpr double settled = 0.5;    // a drift up to it falls as dt^4
    constexpr double far_margin = 0.4; // under the estimate from a drift up to 1
    constexpr double pass_share = 0.3; // of the time the closest pass takes
    constexpr double shallow = 8;      // a well up to this depth takes the whole share
    const bool pass = pass_time > 0 && std::isfinite(pass_time);
    // A deeper well at the closest pass asks for a smaller share of its time.
    const double share = depth > shallow ? pass_share * std::pow(shallow / depth, 0.4) : pass_share;
    if (!(drift > tolerance) || !std::isfinite(drift))
        return pass ? std::fmin(dt / 10, share * pass_time) : dt / 10;
    const double fourth = dt * std::sqrt(std::sqrt(tolerance / drift));
    // A step no longer than twice the closest pass, with a small drift: the
    // error falls as dt^4 from there. A drift just beyond the tolerance tells
    // little of how fast it falls: the hint stays below 0.44 dt.
    if (drift <= settled && (!pass || dt <= 2 * pass_time))
        return std::fmin(margin * fourth, 0.44 * dt);
    // Beyond, the close passes have gone wrong: their time bounds the step,
    // and a drift up to 1 still tells a little.
    double h = pass ? share * pass_time : far_margin * fourth;
    if (drift <= 1) h = std::fmin(h, far_margin * fourth);
    return h;
}
