// The Dormand-Prince 5(4) pair with its continuous extension, the PI step
// controller and the automatic first step (Hairer, Norsett and Wanner,
// Solving Ordinary Differential Equations I, II.4-II.6), and the location of
// crossings by the Illinois method on the extension.
//
// The force is evaluated by dgl, whose powers come from pow15_n with the bits
// of std::pow on every code path, and everything else here is plain scalar
// arithmetic in a fixed order: a particle's path does not depend on the path
// of the force law, the thread, the block or the process that steps it.
#include "adaptive.h"

#include <cmath>

namespace {

// The pair's coefficients.
constexpr double c2 = 1.0 / 5.0, c3 = 3.0 / 10.0, c4 = 4.0 / 5.0, c5 = 8.0 / 9.0;
constexpr double a21 = 1.0 / 5.0;
constexpr double a31 = 3.0 / 40.0, a32 = 9.0 / 40.0;
constexpr double a41 = 44.0 / 45.0, a42 = -56.0 / 15.0, a43 = 32.0 / 9.0;
constexpr double a51 = 19372.0 / 6561.0, a52 = -25360.0 / 2187.0, a53 = 64448.0 / 6561.0,
                 a54 = -212.0 / 729.0;
constexpr double a61 = 9017.0 / 3168.0, a62 = -355.0 / 33.0, a63 = 46732.0 / 5247.0,
                 a64 = 49.0 / 176.0, a65 = -5103.0 / 18656.0;
constexpr double a71 = 35.0 / 384.0, a73 = 500.0 / 1113.0, a74 = 125.0 / 192.0,
                 a75 = -2187.0 / 6784.0, a76 = 11.0 / 84.0;
// The fifth-order result less the fourth-order one.
constexpr double e1 = 71.0 / 57600.0, e3 = -71.0 / 16695.0, e4 = 71.0 / 1920.0,
                 e5 = -17253.0 / 339200.0, e6 = 22.0 / 525.0, e7 = -1.0 / 40.0;
// The continuous extension of order 4.
constexpr double d1 = -12715105075.0 / 11282082432.0, d3 = 87487479700.0 / 32700410799.0,
                 d4 = -10690763975.0 / 1880347072.0, d5 = 701980252875.0 / 199316789632.0,
                 d6 = -1453857185.0 / 822651844.0, d7 = 69997945.0 / 29380423.0;
constexpr double expo = 0.2 - dp_beta * 0.75;

struct stage_set {
    double k1[4], k2[4], k3[4], k4[4], k5[4], k6[4], k7[4];
};

bool eval(const force_field& f, particle_clock& c, double t, const double* y, double* k,
          divergence& div) {
    ++c.evaluations;
    return dgl(f, 4, t, y, k, div);
}

// The continuous extension of one step of length h from y0 to y1, in
// Hairer's form: y(theta) = r1 + theta (r2 + (1 - theta) (r3 + theta (r4 +
// (1 - theta) r5))), theta from 0 to 1.
struct extension {
    double r1[4], r2[4], r3[4], r4[4], r5[4];
    extension(const double* y0, const double* y1, const stage_set& s, double h) {
        for (int j = 0; j < 4; ++j) {
            const double diff = y1[j] - y0[j];
            const double bspl = h * s.k1[j] - diff;
            r1[j] = y0[j];
            r2[j] = diff;
            r3[j] = bspl;
            r4[j] = diff - h * s.k7[j] - bspl;
            r5[j] = h * (d1 * s.k1[j] + d3 * s.k3[j] + d4 * s.k4[j] + d5 * s.k5[j] + d6 * s.k6[j] +
                         d7 * s.k7[j]);
        }
    }
    double at(double theta, int j) const {
        const double u = 1 - theta;
        return r1[j] + theta * (r2[j] + u * (r3[j] + theta * (r4[j] + u * r5[j])));
    }
    void state(double theta, double* y) const {
        for (int j = 0; j < 4; ++j)
            y[j] = at(theta, j);
    }
};

// The first theta in (0, 1] past which s (x(theta) - level) > 0, to the
// spacing of the doubles, by the Illinois method; s (x(0) - level) <= 0.
double locate(const extension& e, double level, double s) {
    double ta = 0, tb = 1;
    double ga = s * (e.at(0, 0) - level), gb = s * (e.at(1, 0) - level);
    if (!(gb > 0)) return 1; // the extension's end rounds to the level
    if (ga > 0) return 0;
    int last = 0; // which end moved last: -1 a, +1 b
    for (int n = 0; n < 200; ++n) {
        double tc = (ta * gb - tb * ga) / (gb - ga);
        if (!(tc > ta && tc < tb)) tc = 0.5 * (ta + tb);
        if (!(tc > ta && tc < tb)) break; // no double between the ends
        const double gc = s * (e.at(tc, 0) - level);
        if (gc > 0) {
            tb = tc;
            gb = gc;
            if (last == 1) ga *= 0.5;
            last = 1;
        } else {
            ta = tc;
            ga = gc;
            if (last == -1) gb *= 0.5;
            last = -1;
        }
    }
    return tb;
}

// RMS over the four components of err / (tol + tol max(|y0|, |y1|)). The
// estimate cannot see below the rounding of the state, and is taken as at
// least that: a tolerance finer than rounding is never met, and the step
// falls to its floor rather than crawling on with estimates that round to 0.
double error_norm(const double* err, const double* y0, const double* y1, double tol) {
    double s = 0;
    for (int j = 0; j < 4; ++j) {
        const double m = std::fmax(std::fabs(y0[j]), std::fabs(y1[j]));
        const double sk = tol + tol * m;
        const double r = std::fmax(std::fabs(err[j]), 0x1p-52 * m) / sk;
        s = s + r * r;
    }
    return std::sqrt(s / 4);
}

// The automatic first step from y at t, with k1 = f(y).
bool first_step(const force_field& f, double tol, double hmax, double t, const double* y,
                const double* k1, particle_clock& c, divergence& div, double& h) {
    double dnf = 0, dny = 0;
    for (int j = 0; j < 4; ++j) {
        const double sk = tol + tol * std::fabs(y[j]);
        dnf = dnf + (k1[j] / sk) * (k1[j] / sk);
        dny = dny + (y[j] / sk) * (y[j] / sk);
    }
    h = dnf <= 1e-10 || dny <= 1e-10 ? 1e-6 : std::sqrt(dny / dnf) * 0.01;
    h = std::fmin(h, hmax);
    double y1[4], k2[4];
    for (int j = 0; j < 4; ++j)
        y1[j] = y[j] + h * k1[j];
    if (!eval(f, c, t + h, y1, k2, div)) return false;
    double der2 = 0;
    for (int j = 0; j < 4; ++j) {
        const double sk = tol + tol * std::fabs(y[j]);
        const double r = (k2[j] - k1[j]) / sk;
        der2 = der2 + r * r;
    }
    der2 = std::sqrt(der2) / h;
    const double der12 = std::fmax(der2, std::sqrt(dnf));
    const double h1 = der12 <= 1e-15 ? std::fmax(1e-6, h * 1e-3) : std::pow(0.01 / der12, 0.2);
    h = std::fmin(std::fmin(100 * h, h1), hmax);
    return true;
}

} // namespace

particle_clock start_clock(double t, const double* y) {
    particle_clock c;
    c.t = t;
    c.flags = y[0] > 0 ? clock_right : 0;
    return c;
}

leg_end dp_leg(const force_field& f, const stepping_geometry* g, double tol, double hmax, double* y,
               particle_clock& c, double t_end, crossing_sink* sink, divergence& div) {
    if (!(c.t < t_end)) return leg_end::reached;
    stage_set s;
    double yt[4], y1[4];
    if (!eval(f, c, c.t, y, s.k1, div)) return leg_end::diverged;
    if (c.h == 0 && !first_step(f, tol, hmax, c.t, y, s.k1, c, div, c.h)) return leg_end::diverged;
    while (c.t < t_end) {
        double h = std::fmin(c.h, hmax);
        const bool landing = c.t + 1.01 * h >= t_end;
        if (landing) h = t_end - c.t;
        if (!landing && !(h >= step_floor(c.t))) {
            c.h = h;
            return leg_end::floor;
        }
        const double t = c.t;
        for (int j = 0; j < 4; ++j)
            yt[j] = y[j] + h * (a21 * s.k1[j]);
        if (!eval(f, c, t + c2 * h, yt, s.k2, div)) return leg_end::diverged;
        for (int j = 0; j < 4; ++j)
            yt[j] = y[j] + h * (a31 * s.k1[j] + a32 * s.k2[j]);
        if (!eval(f, c, t + c3 * h, yt, s.k3, div)) return leg_end::diverged;
        for (int j = 0; j < 4; ++j)
            yt[j] = y[j] + h * (a41 * s.k1[j] + a42 * s.k2[j] + a43 * s.k3[j]);
        if (!eval(f, c, t + c4 * h, yt, s.k4, div)) return leg_end::diverged;
        for (int j = 0; j < 4; ++j)
            yt[j] = y[j] + h * (a51 * s.k1[j] + a52 * s.k2[j] + a53 * s.k3[j] + a54 * s.k4[j]);
        if (!eval(f, c, t + c5 * h, yt, s.k5, div)) return leg_end::diverged;
        for (int j = 0; j < 4; ++j)
            yt[j] = y[j] + h * (a61 * s.k1[j] + a62 * s.k2[j] + a63 * s.k3[j] + a64 * s.k4[j] +
                                a65 * s.k5[j]);
        if (!eval(f, c, t + h, yt, s.k6, div)) return leg_end::diverged;
        for (int j = 0; j < 4; ++j)
            y1[j] = y[j] + h * (a71 * s.k1[j] + a73 * s.k3[j] + a74 * s.k4[j] + a75 * s.k5[j] +
                                a76 * s.k6[j]);
        if (!eval(f, c, t + h, y1, s.k7, div)) return leg_end::diverged;
        double err[4];
        for (int j = 0; j < 4; ++j)
            err[j] = h * (e1 * s.k1[j] + e3 * s.k3[j] + e4 * s.k4[j] + e5 * s.k5[j] + e6 * s.k6[j] +
                          e7 * s.k7[j]);
        const double e = error_norm(err, y, y1, tol);
        const double grow = std::pow(e, expo);
        if (!(e <= 1)) {
            // Rejected: shorter by the controller, at most by dp_shrink (also
            // for an error that is not a number).
            c.h = h / std::fmin(1 / dp_shrink, grow / dp_safety);
            c.flags |= clock_rejected;
            ++c.rejected;
            continue;
        }
        // Accepted: the PI controller's next step.
        double fac = grow / std::pow(c.facold, dp_beta);
        fac = std::fmax(1 / dp_grow, std::fmin(1 / dp_shrink, fac / dp_safety));
        double hnew = h / fac;
        if (c.flags & clock_rejected) hnew = std::fmin(hnew, h);
        c.flags &= ~clock_rejected;
        c.facold = std::fmax(e, 1e-4);
        ++c.accepted;
        if (!landing && (c.hmin == 0 || h < c.hmin)) c.hmin = h;
        // A landing step was cut short: the step before it still stands.
        c.h = landing ? std::fmax(hnew, c.h) : hnew;

        bool cut = false;
        if (g != nullptr) {
            const bool right = (c.flags & clock_right) != 0;
            const bool at_wall = right ? y1[0] < 0 : y1[0] > 0;
            const bool at_screen = y[0] <= g->xd && g->xd < y1[0];
            if (at_wall || at_screen) {
                const extension ext(y, y1, s, h);
                const double tw = at_wall ? locate(ext, 0.0, right ? -1.0 : 1.0) : 2.0;
                const double ts = at_screen ? locate(ext, g->xd, 1.0) : 2.0;
                // The events in time order; a mirror ends the step.
                for (int n = 0; n < 2 && !cut; ++n) {
                    const bool wall_now = n == 0 ? tw <= ts : tw > ts;
                    if (wall_now && at_wall) {
                        double yw[4];
                        ext.state(tw, yw);
                        if (wall_blocks(*g, yw[1])) {
                            yw[0] = 0;
                            yw[2] = -yw[2];
                            for (int j = 0; j < 4; ++j)
                                y[j] = yw[j];
                            c.t = t + tw * h;
                            cut = true;
                            if (sink != nullptr) sink->wall(c.t, y);
                        } else {
                            c.flags ^= clock_right;
                        }
                    } else if (!wall_now && at_screen && sink != nullptr) {
                        sink->screen(t + ts * h, screen_index(ext.at(ts, 1), g->yd, g->ns));
                    }
                }
            }
        }
        if (cut) {
            // Goes on from the wall: its first stage is new.
            if (!eval(f, c, c.t, y, s.k1, div)) return leg_end::diverged;
            continue;
        }
        for (int j = 0; j < 4; ++j) {
            y[j] = y1[j];
            s.k1[j] = s.k7[j];
        }
        c.t = landing ? t_end : t + h;
    }
    return leg_end::reached;
}

int grid_step(double t, double dt, int a, int b) {
    double q = std::ceil(t / dt);
    int it = !(q > a) ? a : (q < b ? static_cast<int>(q) : b);
    while (it > a && (it - 1) * dt >= t)
        --it;
    while (it < b && it * dt < t)
        ++it;
    return it;
}

namespace {

// A particle's crossings told to the stepping loop with their grid steps.
class grid_sink final : public crossing_sink {
  public:
    grid_sink(leg_notes& n, int i, int a, int b, double dt) : n_(n), i_(i), a_(a), b_(b), dt_(dt) {}
    void screen(double t, int k) override { n_.screen(grid_step(t, dt_, a_, b_), i_, k); }
    void wall(double t, const double* y) override { n_.wall(grid_step(t, dt_, a_, b_), i_, y); }

  private:
    leg_notes& n_;
    int i_, a_, b_;
    double dt_;
};

} // namespace

void dormand_prince::advance(double* y, particle_clock* c, double*, int i0, int i1, int a, int b,
                             leg_notes& notes, leg_stop& stop) const {
    const double t_end = b * g_.dt;
    for (int i = i0; i < i1; ++i) {
        grid_sink sink(notes, i, a, b, g_.dt);
        particle_clock& ci = c[i - i0];
        double* yi = y + 4 * static_cast<long long>(i - i0);
        divergence div;
        const leg_end e = dp_leg(f_, &g_, tol_, g_.dt, yi, ci, t_end, &sink, div);
        if (e == leg_end::reached) continue;
        const long long at =
            loop_order(grid_step(e == leg_end::floor ? ci.t : div.t, g_.dt, a, b), i);
        if (at >= stop.at) continue;
        stop.at = at;
        stop.floor = e == leg_end::floor;
        stop.div = div;
        stop.t = ci.t;
        stop.x = yi[0];
        stop.y = yi[1];
        stop.h = ci.h;
    }
}
