// The Dormand-Prince 5(4) pair with its continuous extension, the PI step
// controller and the automatic first step (Hairer, Norsett and Wanner,
// Solving Ordinary Differential Equations I, II.4-II.6), and the location of
// crossings by the Illinois method on the extension.
//
// The force of a group's lanes is evaluated side by side (accelerations,
// with the bits of dgl on every code path; a law of the table other than the
// inverse square one lane at a time, on the scalar path), and so are the error norms of
// their steps and the controller's logarithm and exponential
// (adaptive_kernel.inc on AVX2 and AVX-512, each lane doing the plain form's
// operations in its order); everything else here is plain scalar arithmetic
// in a fixed order: a particle's path does not depend on the code path, the
// thread, the block or the process that steps it.
//
// The pieces, each included here so that dp_legs inlines what it calls: the
// pair (dopri5_pair.inc), its controller and first step
// (step_controller.inc), their forms on each code path (adaptive_paths.inc)
// and the events located inside a step (event_location.inc); the interface
// the stepping loop calls is in dormand_prince.cpp.
#include "adaptive.h"

#include "force_law.h"
#include "lanes.h"
#include "wall_screen.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <utility>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

static_assert(adaptive_lanes <= max_accel_lanes);

namespace {
#include "dopri5_pair.inc"
#include "step_controller.inc"
} // namespace

#include "adaptive_paths.inc"

namespace {
#include "event_location.inc"

// Where one particle of a group is in its leg.
enum class phase {
    first_stage, // needs f at its state: at the start of a leg, after a mirror
    first_step,  // needs the automatic first step
    step,        // takes steps
};

// After the seven stages of a step of length h from y to y1, with its error
// norm e and the controller's figures le and ex (controller_of): the
// controller, and on acceptance the wall and the screen (kx and stages() as
// crossings takes them). A mirror puts the particle on the wall and asks for
// its first stage anew. True when the particle goes on from y1, whose first
// stage is the step's last: the caller takes both.
template <class Stages>
bool finish_step(const geometry* g, double t_end, double h, bool landing, double* y,
                 const double* y1, const double* kx, Stages&& stages, particle_clock& c,
                 crossing_sink* sink, phase& ph, double e, double le, double ex) {
    // A step cut at the hold's edge is one like a landing: it says nothing
    // of the step the particle needs.
    const bool cut = (c.flags & clock_kink) != 0;
    c.flags &= ~clock_kink;
    // The controller in logarithms: ln e once per step.
    if (!(e <= 1)) {
        const double grow = ex;
        // Rejected: shorter by the controller, at most by dp_shrink (also
        // for an error that is not a number).
        c.h = h / smaller(1 / dp_shrink, grow / dp_safety);
        c.flags |= clock_rejected;
        ++c.rejected;
        return false;
    }
    // Accepted: the PI controller's next step, e^expo / facold^beta.
    double fac = ex;
    fac = larger(1 / dp_grow, smaller(1 / dp_shrink, fac / dp_safety));
    double hnew = h / fac;
    if (c.flags & clock_rejected) hnew = smaller(hnew, h);
    c.flags &= ~clock_rejected;
    c.log_facold = larger(le, log_facold_least);
    ++c.accepted;
    if (!landing && !cut && (c.hmin == 0 || h < c.hmin)) c.hmin = h;
    // A landing step was cut short: the step before it still stands.
    c.h = landing ? larger(hnew, c.h) : hnew;

    if (g != nullptr && crossings(*g, h, y, y1, kx, stages, c, sink)) {
        // Goes on from the wall: its first stage is new.
        ph = phase::first_stage;
        return false;
    }
    c.t = landing ? t_end : c.t + h;
    return true;
}

// The leg of a group of particles side by side, one per lane. The lanes'
// states and clocks change at every step: they are worked on here, away
// from the cache lines that the neighbouring particles, stepped on other
// threads, share with them. States, stages and trial states are held as
// columns, so that the stages' sums are formed for the lanes side by side.
// Each step of the method is a member, inlined into dp_legs' loop.
struct lane_group {
    const force_field& f;
    const geometry* g;
    double tol, hmax, t_end;
    int n;
    crossing_sink* const* sinks;
    divergence* div;
    leg_end* end;
    unsigned live = 0; // lanes still in their leg
    column4 y{}, yt{}, y1{}, k[7]{};
    particle_clock c[adaptive_lanes];
    phase ph[adaptive_lanes];
    double h[adaptive_lanes]{}, tt[adaptive_lanes]{};
    bool landing[adaptive_lanes];

    // Takes the states y_in and clocks c_in of the n particles; a particle
    // stopped in an earlier leg, or already at t_end, takes no step.
    [[gnu::always_inline]] lane_group(const force_field& f_, const geometry* g_, double tol_,
                                      double hmax_, double t_end_, int n_,
                                      crossing_sink* const* sinks_, divergence* div_, leg_end* end_,
                                      const double* y_in, const particle_clock* c_in)
        : f(f_), g(g_), tol(tol_), hmax(hmax_), t_end(t_end_), n(n_), sinks(sinks_), div(div_),
          end(end_) {
        for (int l = 0; l < n; ++l) {
            c[l] = c_in[l];
            for (int j = 0; j < 4; ++j)
                y[j][l] = y_in[4 * l + j];
        }
        for (int l = 0; l < n; ++l) {
            const bool stopped = (c[l].flags & clock_stopped) != 0;
            end[l] = stopped ? leg_end::stopped : leg_end::reached;
            ph[l] = phase::first_stage;
            if (c[l].t < t_end && !stopped) live |= 1u << l;
        }
    }

    // Gives the states and clocks back; a lane that diverged or fell to the
    // floor is stopped for the legs after this one.
    [[gnu::always_inline]] void give(double* y_out, particle_clock* c_out) {
        for (int l = 0; l < n; ++l) {
            if (end[l] == leg_end::diverged || end[l] == leg_end::floor)
                c[l].flags |= clock_stopped;
            c_out[l] = c[l];
            for (int j = 0; j < 4; ++j)
                y_out[4 * l + j] = y[j][l];
        }
    }

    // One lane's row of a column block, and its stages.
    static void row(const column4& from, int l, double* to) {
        for (int j = 0; j < 4; ++j)
            to[j] = from[j][l];
    }
    stage_set stages_of(int l) const {
        stage_set st;
        double(stage_set::*const ks[7])[4] = {&stage_set::k1, &stage_set::k2, &stage_set::k3,
                                              &stage_set::k4, &stage_set::k5, &stage_set::k6,
                                              &stage_set::k7};
        for (int i = 0; i < 7; ++i)
            row(k[i], l, st.*ks[i]);
        return st;
    }
    // The live lanes in phase p.
    unsigned lanes_in(phase p) const {
        unsigned m = 0;
        for (int l = 0; l < n; ++l)
            if ((live >> l & 1u) && ph[l] == p) m |= 1u << l;
        return m;
    }
    void retire(int l) { live &= ~(1u << l); }

    // The derivatives at the states yt (columns) at times t[l] of the lanes
    // in m, into the columns k (the other lanes' left alone); a lane whose
    // state lies beyond the divergence bound ends its leg there, and the
    // mask of the others is returned.
    unsigned evaluate(unsigned m, const double* t, const column4& yt, column4& k) {
        for (int l = 0; l < n; ++l) {
            if (!(m >> l & 1u)) continue;
            ++c[l].evaluations;
            for (int j = 0; j < 4; ++j)
                if (std::fabs(yt[j][l]) > divergence_bound) {
                    div[l] = {t[l], j + 1, yt[j][l]};
                    end[l] = leg_end::diverged;
                    m &= ~(1u << l);
                    live &= ~(1u << l);
                    break;
                }
        }
        if (m == 0) return 0;
        accelerations(f, yt[0], yt[1], n, m, k[2], k[3]);
        for (int l = 0; l < n; ++l)
            if (m >> l & 1u) {
                k[0][l] = yt[2][l];
                k[1][l] = yt[3][l];
            }
        return m;
    }

    // Between steps every lane's state and clock are whole: a pause leaves
    // them so. A lane that has its first stage notes that the evaluation
    // repeated when it goes on is not a new one.
    [[gnu::always_inline]] void pause_here() {
        for (int l = 0; l < n; ++l)
            if (live >> l & 1u) {
                end[l] = leg_end::paused;
                if (ph[l] != phase::first_stage) c[l].flags |= clock_paused;
            }
        live = 0;
    }

    // k1 = f(t, y) where it is missing: at the start of a leg, after a
    // mirror or a pause.
    [[gnu::always_inline]] void first_stages() {
        unsigned m = lanes_in(phase::first_stage);
        if (m == 0) return;
        for (int l = 0; l < n; ++l) {
            tt[l] = c[l].t;
            for (int j = 0; j < 4; ++j)
                yt[j][l] = y[j][l];
            if ((m >> l & 1u) && (c[l].flags & clock_paused)) {
                --c[l].evaluations;
                c[l].flags &= ~clock_paused;
            }
        }
        m = evaluate(m, tt, yt, k[0]);
        for (int l = 0; l < n; ++l)
            if (m >> l & 1u) ph[l] = c[l].h == 0 ? phase::first_step : phase::step;
    }

    // The automatic first step at the start of a particle's first leg: a
    // trial step h0 from the norms of y and k1, then f at y + h0 k1 (into
    // k[1]), and from the two derivatives the first step itself.
    [[gnu::always_inline]] void first_steps() {
        unsigned m = lanes_in(phase::first_step);
        if (m == 0) return;
        for (int l = 0; l < n; ++l)
            if (m >> l & 1u) {
                double yl[4], k1[4], tl[4];
                row(y, l, yl);
                row(k[0], l, k1);
                h[l] = first_trial(tol, hmax, yl, k1, tl);
                for (int j = 0; j < 4; ++j)
                    yt[j][l] = tl[j];
                tt[l] = c[l].t + h[l];
            }
        m = evaluate(m, tt, yt, k[1]);
        for (int l = 0; l < n; ++l)
            if (m >> l & 1u) {
                double yl[4], k1[4], k2[4];
                row(y, l, yl);
                row(k[0], l, k1);
                row(k[1], l, k2);
                c[l].h = first_step(tol, hmax, h[l], yl, k1, k2);
                ph[l] = phase::step;
            }
    }

    // The length h of the next step of every lane that takes one: the
    // controller's, up to the cap; a step that would leave a sliver lands
    // on the leg's end, as long as that step is not longer than the cap, and
    // a step cut at the hold's edge ends there. A lane at its leg's end
    // (mirrored there) is done, one whose step falls below the floor ends
    // its leg. Returns the lanes that step.
    [[gnu::always_inline]] unsigned step_lengths() {
        unsigned m = lanes_in(phase::step);
        for (int l = 0; l < n; ++l) {
            if (!(m >> l & 1u)) continue;
            if (!(c[l].t < t_end)) { // mirrored at the leg's very end
                retire(l);
                m &= ~(1u << l);
                continue;
            }
            h[l] = smaller(c[l].h, hmax);
            const bool cut = (c[l].flags & clock_kink) != 0;
            landing[l] = !cut && c[l].t + 1.01 * h[l] >= t_end && t_end - c[l].t <= hmax;
            if (landing[l]) h[l] = t_end - c[l].t;
            if (!landing[l] && !(h[l] >= step_floor(c[l].t))) {
                c[l].h = h[l];
                end[l] = leg_end::floor;
                retire(l);
                m &= ~(1u << l);
            }
        }
        return m;
    }

    // One stage for the lanes in m at t + ci h: yt = y + h (sum of a_i k_i),
    // then f there into out (every lane's sum is formed; those outside m
    // are not used).
    template <int N>
    [[gnu::always_inline]] unsigned stage(unsigned m, double ci, const double (&a)[N],
                                          const column4* const (&ks)[N], column4& out) {
        combine(&y, h, a, ks, yt);
        for (int l = 0; l < n; ++l)
            if (m >> l & 1u) tt[l] = c[l].t + ci * h[l];
        return evaluate(m, tt, yt, out);
    }

    // The stages after the first, k1 = f(t, y), for the lanes in m:
    //   k2 = f(t + c2 h, y + h a21 k1)
    //   k3 = f(t + c3 h, y + h (a31 k1 + a32 k2))
    //   k4 = f(t + c4 h, y + h (a41 k1 + a42 k2 + a43 k3))
    //   k5 = f(t + c5 h, y + h (a51 k1 + a52 k2 + a53 k3 + a54 k4))
    //   k6 = f(t + h, y + h (a61 k1 + a62 k2 + a63 k3 + a64 k4 + a65 k5))
    // then the fifth-order result and its derivative, the first stage of the
    // next step (a72 = 0):
    //   y1 = y + h (a71 k1 + a73 k3 + a74 k4 + a75 k5 + a76 k6)
    //   k7 = f(t + h, y1)
    // Returns the lanes that did not diverge.
    [[gnu::always_inline]] unsigned stages(unsigned m) {
        constexpr double b2[1] = {a21}, b3[2] = {a31, a32}, b4[3] = {a41, a42, a43},
                         b5[4] = {a51, a52, a53, a54}, b6[5] = {a61, a62, a63, a64, a65},
                         b7[5] = {a71, a73, a74, a75, a76};
        const column4* const k2in[1] = {&k[0]};
        const column4* const k3in[2] = {&k[0], &k[1]};
        const column4* const k4in[3] = {&k[0], &k[1], &k[2]};
        const column4* const k5in[4] = {&k[0], &k[1], &k[2], &k[3]};
        const column4* const k6in[5] = {&k[0], &k[1], &k[2], &k[3], &k[4]};
        const column4* const k7in[5] = {&k[0], &k[2], &k[3], &k[4], &k[5]};
        m = stage(m, c2, b2, k2in, k[1]);
        m = stage(m, c3, b3, k3in, k[2]);
        m = stage(m, c4, b4, k4in, k[3]);
        m = stage(m, c5, b5, k5in, k[4]);
        m = stage(m, 1.0, b6, k6in, k[5]);
        combine(&y, h, b7, k7in, y1);
        for (int l = 0; l < n; ++l)
            if (m >> l & 1u) tt[l] = c[l].t + 1.0 * h[l];
        return evaluate(m, tt, y1, k[6]);
    }

    // The error estimate of every lane, the fifth-order result less the
    // fourth-order one,
    //   err = h (e1 k1 + e3 k3 + e4 k4 + e5 k5 + e6 k6 + e7 k7),
    // its norm e and the controller's figures lg and ex of each (those of
    // lanes not stepped are not used).
    [[gnu::always_inline]] void errors(double* e, double* lg, double* ex) {
        constexpr double be[6] = {e1, e3, e4, e5, e6, e7};
        const column4* const kein[6] = {&k[0], &k[2], &k[3], &k[4], &k[5], &k[6]};
        column4 err;
        combine(static_cast<const column4*>(nullptr), h, be, kein, err);
        double lf[adaptive_lanes]{};
        for (int l = 0; l < n; ++l)
            lf[l] = c[l].log_facold;
        controller_columns(err, y, y1, lf, tol, e, lg, ex);
    }

    // The end of lane l's step, with its error norm e and the controller's
    // figures lg and ex: a step across the hold's edge about a bar is taken
    // again, cut to end there (the error estimate cannot see the kink);
    // else the controller accepts or rejects it (finish_step), and an
    // accepted step that goes on from y1 takes k7 as its next k1.
    [[gnu::always_inline]] void conclude(int l, double e, double lg, double ex) {
        double yl[4], y1l[4];
        row(y, l, yl);
        row(y1, l, y1l);
        if (!(c[l].flags & clock_kink) && f.nbar > 0) {
            const double th = kink_in_step(f, h[l], yl, y1l, [&] { return stages_of(l); });
            if (th < 1 && th * h[l] >= step_floor(c[l].t)) {
                c[l].h = th * h[l];
                c[l].flags |= clock_kink;
                return;
            }
        }
        double kx[7];
        for (int i = 0; i < 7; ++i)
            kx[i] = k[i][0][l];
        const bool on = finish_step(
            g, t_end, h[l], landing[l], yl, y1l, kx, [&] { return stages_of(l); }, c[l],
            sinks != nullptr ? sinks[l] : nullptr, ph[l], e, lg, ex);
        for (int j = 0; j < 4; ++j) {
            y[j][l] = on ? y1[j][l] : yl[j];
            if (on) k[0][j][l] = k[6][j][l];
        }
    }

    // The lanes that reached t_end are done.
    [[gnu::always_inline]] void retire_reached() {
        for (int l = 0; l < n; ++l)
            if ((live >> l & 1u) && ph[l] == phase::step && !(c[l].t < t_end)) retire(l);
    }
};

} // namespace

void dp_legs(const force_field& f, const geometry* g, double tol, double hmax, int n, double* y_out,
             particle_clock* c_out, double t_end, crossing_sink* const* sinks, divergence* div,
             leg_end* end, leg_pause* pause) {
    lane_group grp(f, g, tol, hmax, t_end, n, sinks, div, end, y_out, c_out);
    // Rounds of steps until every lane is done, a lane at a time through
    // the phases of its leg, the force of the lanes in each evaluated
    // together.
    while (grp.live != 0) {
        if (pause != nullptr && pause->now(grp.c)) {
            grp.pause_here();
            break;
        }
        grp.first_stages();
        grp.first_steps();
        unsigned m = grp.step_lengths();
        if (m == 0) continue;
        m = grp.stages(m);
        double e[adaptive_lanes], lg[adaptive_lanes], ex[adaptive_lanes];
        grp.errors(e, lg, ex);
        for (int l = 0; l < n; ++l)
            if (m >> l & 1u) grp.conclude(l, e[l], lg[l], ex[l]);
        grp.retire_reached();
    }
    grp.give(y_out, c_out);
}

void step_control_n(const double* err, const double* y0, const double* y1, const double* log_facold,
                    double tol, int n, double* e, double* lg, double* ex) {
    for (int i = 0; i < n; i += adaptive_lanes) {
        double ec[4][adaptive_lanes], ya[4][adaptive_lanes], yb[4][adaptive_lanes];
        double lf[adaptive_lanes], en[adaptive_lanes], l[adaptive_lanes], x[adaptive_lanes];
        for (int k = 0; k < adaptive_lanes; ++k) {
            const bool in = i + k < n;
            lf[k] = in ? log_facold[i + k] : 0.0;
            for (int j = 0; j < 4; ++j) {
                ec[j][k] = in ? err[4 * (i + k) + j] : 0.0;
                ya[j][k] = in ? y0[4 * (i + k) + j] : 1.0;
                yb[j][k] = in ? y1[4 * (i + k) + j] : 1.0;
            }
        }
        controller_columns(ec, ya, yb, lf, tol, en, l, x);
        for (int k = 0; k < adaptive_lanes && i + k < n; ++k) {
            e[i + k] = en[k];
            lg[i + k] = l[k];
            ex[i + k] = x[k];
        }
    }
}

leg_end dp_leg(const force_field& f, const geometry* g, double tol, double hmax, double* y,
               particle_clock& c, double t_end, crossing_sink* sink, divergence& div) {
    leg_end e = leg_end::reached;
    crossing_sink* const sinks[1] = {sink};
    dp_legs(f, g, tol, hmax, 1, y, &c, t_end, sinks, &div, &e);
    return e;
}
