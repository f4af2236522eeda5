// The adaptive integrator against what is known exactly: the hyperbolic
// orbit about one bar (repelling and attracting), free flight, the wall and
// the screen at located crossings, and the step floor.
#include "adaptive.h"
#include "code_paths.h"
#include "energy.h"
#include "random_bits.h"
#include "wall_screen.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace {

// The orbit about one bar at the origin of a particle with energy E and
// angular momentum L, in the force q d / r^3 (mu = -q: attracting when
// positive). r_p is the distance of closest approach, e the eccentricity,
// and the radius at time t follows from the hyperbolic Kepler equation:
//   attracting: r = a (e cosh F - 1), n (t - tp) = e sinh F - F,
//   repelling:  r = a (e cosh F + 1), n (t - tp) = e sinh F + F,
// with a = |q| / (2 E) and n = sqrt(|q| / a^3).
struct hyperbola {
    double q, E, L, e, a, n, tp;
    hyperbola(double q_, const double* y) : q(q_) {
        const double r = std::hypot(y[0], y[1]);
        E = 0.5 * (y[2] * y[2] + y[3] * y[3]) + q / r;
        L = y[0] * y[3] - y[1] * y[2];
        e = std::sqrt(1 + 2 * E * L * L / (q * q));
        a = std::fabs(q) / (2 * E);
        n = std::sqrt(std::fabs(q) / (a * a * a));
        const double s = q < 0 ? 1.0 : -1.0;            // r = a (e cosh F - s)
        const double F0 = -std::acosh((r / a + s) / e); // before the pass
        tp = -(e * std::sinh(F0) - s * F0) / n;         // the start is t = 0
    }
    double closest() const { return L * L / (std::sqrt(q * q + 2 * E * L * L) - q); }
    // The total turn of the velocity from one asymptote to the other.
    double deflection() const { return 2 * std::asin(1 / e); }
    double radius(double t) const {
        const double s = q < 0 ? 1.0 : -1.0;
        const double M = n * (t - tp);
        double F = std::asinh(M / e);
        for (int k = 0; k < 60; ++k)
            F -= (e * std::sinh(F) - s * F - M) / (e * std::cosh(F) - s);
        return a * (e * std::cosh(F) - s);
    }
};

struct orbit_case {
    const char* name;
    double q, b; // strength, height of the incoming line above the bar
};
const orbit_case orbits[] = {
    {"repelling", 0.05, 0.1},
    {"attracting", -0.05, 0.1},
    {"attracting, close", -0.02, 0.01},
};

// The largest error of the radius at the sample times and of the closest
// approach and deflection against the exact orbit, and the evaluations.
struct orbit_errors {
    double radius = 0, closest = 0, deflection = 0, energy = 0;
    long long evaluations = 0;
};

// The slope of the least-squares line through (x[i], y[i]).
double least_squares_slope(const std::vector<double>& x, const std::vector<double>& y) {
    double mx = 0, my = 0;
    for (std::size_t i = 0; i < x.size(); ++i) {
        mx += x[i] / x.size();
        my += y[i] / x.size();
    }
    double sxy = 0, sxx = 0;
    for (std::size_t i = 0; i < x.size(); ++i) {
        sxy += (x[i] - mx) * (y[i] - my);
        sxx += (x[i] - mx) * (x[i] - mx);
    }
    return sxy / sxx;
}

orbit_errors fly(const orbit_case& c, double tol) {
    const double xb[1] = {0}, yb[1] = {0};
    const force_field f{c.q, 1, xb, yb};
    double y[4] = {-3.0, c.b, 1.0, 0.0};
    const hyperbola h(c.q, y);
    particle_clock clock = start_clock(0.0, y);
    orbit_errors err;
    // Samples every half time unit, and the time of the closest pass.
    std::vector<double> times;
    for (int k = 1; k <= 12; ++k)
        times.push_back(0.5 * k);
    times.push_back(h.tp);
    std::sort(times.begin(), times.end());
    for (const double t : times) {
        divergence div;
        EXPECT_EQ(dp_leg(f, nullptr, tol, 1.0, y, clock, t, nullptr, div), leg_end::reached);
        EXPECT_EQ(clock.t, t);
        const double r = std::hypot(y[0], y[1]);
        err.radius = std::fmax(err.radius, std::fabs(r - h.radius(t)));
        if (t == h.tp) err.closest = std::fabs(r - h.closest());
    }
    const double r = std::hypot(y[0], y[1]);
    const double E = 0.5 * (y[2] * y[2] + y[3] * y[3]) + c.q / r;
    err.energy = std::fabs(E - h.E);
    // The deflection 2 asin(1 / e) of the orbit the particle is on at the
    // end, its eccentricity from the Laplace-Runge-Lenz vector
    // A = v x L + q r / |r|, |A| = |q| e.
    const double L = y[0] * y[3] - y[1] * y[2];
    const double Ax = y[3] * L + c.q * y[0] / r, Ay = -y[2] * L + c.q * y[1] / r;
    const double e = std::hypot(Ax, Ay) / std::fabs(c.q);
    err.deflection = std::fabs(2 * std::asin(1 / e) - h.deflection());
    err.evaluations = clock.evaluations;
    return err;
}

TEST(AdaptiveOrbit, FollowsTheHyperbolaWithinTheTolerance) {
    for (const orbit_case& c : orbits) {
        SCOPED_TRACE(c.name);
        const double tol = 1e-10;
        const orbit_errors e = fly(c, tol);
        EXPECT_LT(e.radius, 100 * tol);
        EXPECT_LT(e.energy, 100 * tol);
        EXPECT_LT(e.deflection, 100 * tol);
        EXPECT_LT(e.closest, 100 * tol);
    }
}

// The error falls as the tolerance does, in proportion: the slope of log
// error against log tolerance over 1e-4 to 1e-10 lies near 1.
TEST(AdaptiveOrbit, ErrorFallsWithTheTolerance) {
    for (const orbit_case& c : orbits) {
        SCOPED_TRACE(c.name);
        std::vector<double> lt, le;
        long long evaluations = 0;
        for (double tol = 1e-4; tol > 1e-10 * 0.99; tol /= 10) {
            const orbit_errors e = fly(c, tol);
            EXPECT_LT(e.radius, 300 * tol) << tol;
            EXPECT_GT(e.evaluations, evaluations) << tol;
            evaluations = e.evaluations;
            lt.push_back(std::log10(tol));
            le.push_back(std::log10(e.radius));
        }
        const double slope = least_squares_slope(lt, le);
        EXPECT_GT(slope, 0.7);
        EXPECT_LT(slope, 1.3);
    }
}

// Every code path of the force law gives the same bits, under every law of
// the table (the inverse square in the vectors of the path, the others on
// the scalar path, the pair's sums and controller in the vectors still).
TEST(AdaptiveOrbit, SameBitsOnEveryPath) {
    every_path paths;
    for (int k = 0; k < law_count; ++k) {
        SCOPED_TRACE(laws[k].name);
        const double v[max_law_parameters] = {0.5, 0.5};
        std::vector<std::uint64_t> first;
        for (simd_path p : paths.paths) {
            use_simd_path(p);
            const double xb[3] = {0, 0.3, -0.2}, yb[3] = {0, 0.05, -0.1};
            const force_field f{-0.03, 3, xb, yb, nullptr, k == 0 ? nullptr : &laws[k], v};
            double y[4] = {-1.0, 0.01, 1.0, 0.0};
            particle_clock clock = start_clock(0.0, y);
            divergence div;
            ASSERT_EQ(dp_leg(f, nullptr, 1e-9, 0.5, y, clock, 3.0, nullptr, div), leg_end::reached);
            std::vector<std::uint64_t> got = {bits(y[0]),
                                              bits(y[1]),
                                              bits(y[2]),
                                              bits(y[3]),
                                              bits(clock.h),
                                              bits(clock.log_facold),
                                              static_cast<std::uint64_t>(clock.evaluations)};
            if (first.empty())
                first = got;
            else
                EXPECT_EQ(got, first) << simd_path_name(p);
        }
    }
}

// The error norm and the controller's logarithm and exponential, formed for
// the lanes side by side, give on every path the bits of the plain form
// (the scalar path): errors from far below the rounding of the state to far
// beyond the tolerance, so that steps are accepted and rejected, and the
// values the fast forms leave to the plain ones - a zero error and state
// (ln 0), errors that are no number or infinite, norms beyond 1e300 - in
// every lane of a group and a last group not full.
TEST(AdaptiveController, SameBitsOnEveryPath) {
    constexpr int n = 8 * 125 + 3;
    std::vector<double> err(4 * n), y0(4 * n), y1(4 * n), lf(n);
    splitmix g{97};
    const double tols[] = {1e-6, 1e-10, 1e-13, 1e-30};
    for (int i = 0; i < n; ++i) {
        lf[i] = g.in(log_facold_least, 3.0);
        for (int j = 0; j < 4; ++j) {
            const double sign = g.next() & 1 ? 1.0 : -1.0;
            err[4 * i + j] = sign * std::exp(g.in(std::log(1e-40), std::log(1e-2)));
            y0[4 * i + j] = g.in(-12.0, 12.0);
            y1[4 * i + j] = y0[4 * i + j] + g.in(-0.1, 0.1);
        }
        switch (i % 23) {
        case 0: // nothing moves: e = 0
            for (int j = 0; j < 4; ++j)
                err[4 * i + j] = y0[4 * i + j] = y1[4 * i + j] = 0.0;
            break;
        case 5:
            err[4 * i + i % 4] = std::nan("");
            break;
        case 9:
            err[4 * i + i % 4] = -HUGE_VAL;
            break;
        case 14: // a norm beyond 1e300
            err[4 * i] = 1e290;
            break;
        case 17: // a state of no number
            y1[4 * i + 1] = std::nan("");
            break;
        default:
            break;
        }
    }
    every_path paths;
    std::vector<std::vector<std::uint64_t>> first(std::size(tols));
    int accepted = 0, rejected = 0;
    for (simd_path p : paths.paths) {
        use_simd_path(p);
        for (std::size_t t = 0; t < std::size(tols); ++t) {
            std::vector<double> e(n), lg(n), ex(n);
            step_control_n(err.data(), y0.data(), y1.data(), lf.data(), tols[t], n, e.data(),
                           lg.data(), ex.data());
            std::vector<std::uint64_t> got;
            for (int i = 0; i < n; ++i) {
                got.insert(got.end(), {bits(e[i]), bits(lg[i]), bits(ex[i])});
                if (p == paths.paths.front()) (e[i] <= 1 ? accepted : rejected) += 1;
            }
            if (first[t].empty()) {
                first[t] = got;
                continue;
            }
            for (int i = 0; i < 3 * n; ++i)
                ASSERT_EQ(got[i], first[t][i])
                    << simd_path_name(p) << " tol " << tols[t] << " step " << i / 3
                    << (i % 3 == 0   ? " norm"
                        : i % 3 == 1 ? " logarithm"
                                     : " exponential");
        }
    }
    EXPECT_GT(accepted, 500);
    EXPECT_GT(rejected, 500);
}

// What a leg reported at the wall and the screen.
struct recorder final : crossing_sink {
    struct event {
        bool wall;
        double t;
        int k;
        double y[4];
    };
    std::vector<event> events;
    void screen(double t, int k, double) override { events.push_back({false, t, k, {}}); }
    void wall(double t, const double* y) override {
        events.push_back({true, t, 0, {y[0], y[1], y[2], y[3]}});
    }
};

// Two slits from 0.5 to 1.5 on either side (ys 1, y1 1), the screen at
// x = 5 from -5 to 5 in ten bins, and no force.
geometry two_slits() {
    geometry g;
    g.openings = 2;
    g.open[0] = {-1.5, -0.5};
    g.open[1] = {0.5, 1.5};
    g.bins = 10;
    g.screen_x = 5;
    g.screen_height = 10;
    return g;
}

TEST(AdaptiveFreeFlight, StraightLinesAndExactCrossings) {
    const force_field free{0.0, 0, nullptr, nullptr};
    struct {
        const char* what;
        double x, y, vx, vy;
        bool blocked; // at the wall
    } cases[] = {
        {"through the upper slit, rising", -1.0, 0.8, 1.0, 0.1, false},
        {"through the lower slit, falling", -2.0, -0.6, 2.0, -0.3, false},
        {"on the closed middle", -1.0, 0.2, 1.0, 0.0, true},
        {"above the upper slit", -1.0, 1.7, 0.5, 0.05, true},
        // Heights at the wall a hair inside and outside the slit edges.
        {"just inside the inner edge", -1.0, 0.5 + 1e-9 - 0.25, 1.0, 0.25, false},
        {"just outside the inner edge", -1.0, 0.5 - 1e-9 - 0.25, 1.0, 0.25, true},
        {"just inside the outer edge", -1.0, 1.5 - 1e-9 + 0.25, 1.0, -0.25, false},
        {"just outside the outer edge", -1.0, 1.5 + 1e-9 + 0.25, 1.0, -0.25, true},
        {"from the right onto the closed middle", 1.0, 0.1, -1.0, 0.05, true},
        {"from the right through a slit", 1.0, -1.0, -1.0, 0.0, false},
    };
    // The same with the wall and the screen moved along x.
    for (const double w : {0.0, 1.25})
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.what) + ", wall at x = " + std::to_string(w));
            geometry g = two_slits();
            g.wall_x = w;
            g.screen_x += w;
            double y[4] = {c.x + w, c.y, c.vx, c.vy};
            particle_clock clock = start_clock(0.0, y, w);
            recorder rec;
            divergence div;
            const double t_end = 8.0;
            ASSERT_EQ(dp_leg(free, &g, 1e-8, 0.1, y, clock, t_end, &rec, div), leg_end::reached);
            const double tw = -c.x / c.vx; // at the wall
            const double hw = c.y + c.vy * tw;
            if (c.blocked || c.vx > 0) {
                ASSERT_FALSE(rec.events.empty());
            }
            const recorder::event first = rec.events.empty() ? recorder::event{} : rec.events[0];
            if (c.blocked) {
                ASSERT_TRUE(first.wall);
                EXPECT_NEAR(first.t, tw, 1e-14);
                EXPECT_EQ(first.y[0], w);
                EXPECT_NEAR(first.y[1], hw, 1e-14);
                // The speed is kept exactly: vx turned, vy as it was.
                EXPECT_EQ(first.y[2], -c.vx);
                EXPECT_EQ(first.y[3], c.vy);
                // Then a straight line back from the wall, to the screen when
                // it turned towards +x.
                EXPECT_NEAR(y[0], w - c.vx * (t_end - tw), 1e-12);
                EXPECT_NEAR(y[1], c.y + c.vy * t_end, 1e-12);
                EXPECT_EQ(rec.events.size(), y[0] > g.screen_x ? 2u : 1u);
            } else {
                EXPECT_NEAR(y[0], w + c.x + c.vx * t_end, 1e-12);
                EXPECT_NEAR(y[1], c.y + c.vy * t_end, 1e-12);
                EXPECT_EQ(y[2], c.vx);
                EXPECT_EQ(y[3], c.vy);
                if (c.vx > 0) {
                    // The screen at the height of the line there.
                    ASSERT_EQ(rec.events.size(), 1u);
                    EXPECT_FALSE(first.wall);
                    const double ts = (g.screen_x - (c.x + w)) / c.vx;
                    EXPECT_NEAR(first.t, ts, 1e-13);
                    EXPECT_EQ(first.k, screen_index(c.y + c.vy * ts, g.screen_height, g.bins));
                } else {
                    EXPECT_TRUE(rec.events.empty());
                }
            }
            // Free flight needs few steps: after the first few, the largest
            // ones, 0.1 here.
            EXPECT_LE(clock.accepted, 80 + 10);
            EXPECT_EQ(clock.rejected, 0);
        }
}

// The screen's height is exact to rounding for a line that reaches it.
TEST(AdaptiveFreeFlight, ScreenHeightsAtTheLine) {
    const force_field free{0.0, 0, nullptr, nullptr};
    geometry g = two_slits();
    g.openings = 1; // one slit, open for |y| <= 3
    g.open[0] = {-3, 3};
    for (double vy : {-0.61, -0.2, 0.0, 0.13, 0.55}) {
        double y[4] = {-0.5, 0.0, 1.0, vy};
        particle_clock clock = start_clock(0.0, y);
        recorder rec;
        divergence div;
        ASSERT_EQ(dp_leg(free, &g, 1e-6, 0.1, y, clock, 6.0, &rec, div), leg_end::reached);
        ASSERT_EQ(rec.events.size(), 1u) << vy;
        EXPECT_EQ(rec.events[0].k, screen_index(vy * 5.5, g.screen_height, g.bins)) << vy;
        EXPECT_NEAR(rec.events[0].t, 5.5, 1e-13);
    }
}

// Without a cap a free particle flies a whole run in a few steps, each ten
// times the one before, to its end exactly and straight to rounding.
TEST(AdaptiveFreeFlight, WholeRunInAFewSteps) {
    const force_field free{0.0, 0, nullptr, nullptr};
    double y[4] = {-2.0, 0.3, 1.0, 0.1};
    particle_clock clock = start_clock(0.0, y);
    divergence div;
    ASSERT_EQ(dp_leg(free, nullptr, 1e-10, HUGE_VAL, y, clock, 16.0, nullptr, div),
              leg_end::reached);
    EXPECT_EQ(clock.t, 16.0);
    EXPECT_NEAR(y[0], 14.0, 1e-13);
    EXPECT_NEAR(y[1], 1.9, 1e-13);
    EXPECT_EQ(y[2], 1.0);
    EXPECT_EQ(y[3], 0.1);
    EXPECT_LE(clock.accepted, 10);
    EXPECT_EQ(clock.rejected, 0);
}

// The longest step holds on the step that lands on the leg's end too: in
// free flight, from a next step of the cap, a leg a little longer than k caps
// takes k + 1 steps.
TEST(AdaptiveFreeFlight, LandingStepKeepsToTheCap) {
    const force_field free{0.0, 0, nullptr, nullptr};
    const struct {
        double t_end;
        std::int64_t steps;
    } legs[] = {{0.1005, 2}, {0.1, 1}, {0.3004, 4}, {0.35, 4}, {0.0999, 1}};
    for (const auto& leg : legs) {
        SCOPED_TRACE(leg.t_end);
        double y[4] = {-2.0, 0.3, 1.0, 0.1};
        particle_clock clock = start_clock(0.0, y);
        clock.h = 0.1;
        divergence div;
        ASSERT_EQ(dp_leg(free, nullptr, 1e-10, 0.1, y, clock, leg.t_end, nullptr, div),
                  leg_end::reached);
        EXPECT_EQ(clock.t, leg.t_end);
        EXPECT_EQ(clock.accepted, leg.steps);
    }
}

// A particle sent head-on at a repelling bar beyond a line turns back a
// distance d past the line (the bar stands at the turning distance r = q/E
// beyond it). However long the step that holds the turn, the crossing is
// found on the step's extension: the screen counts it once, the wall sends
// it back, from either side; a particle that turns d short of the line
// meets nothing.
TEST(AdaptiveCrossings, TurnsJustPastALineWithinAStep) {
    const double q = 0.01, turn = 0.5, E = q / turn;
    geometry g = two_slits(); // the wall closed at y = 0
    g.screen_x = 3;
    for (const double d : {1e-3, 1e-5, 1e-7, -1e-7}) {
        struct {
            const char* what;
            double line, dir; // the line met, and the side the particle comes from
        } sides[] = {{"screen, from -x", g.screen_x, 1.0},
                     {"wall, from -x", 0.0, 1.0},
                     {"wall, from +x", 0.0, -1.0}};
        for (const auto& sd : sides) {
            SCOPED_TRACE(std::string(sd.what) + ", d = " + std::to_string(d));
            const double xb[1] = {sd.line + sd.dir * (d + turn)}, yb[1] = {0.0};
            const force_field f{q, 1, xb, yb};
            const double x0 = sd.line - sd.dir * 2.0;
            const double v0 = std::sqrt(2 * (E - q / std::fabs(xb[0] - x0)));
            double y[4] = {x0, 0.0, sd.dir * v0, 0.0};
            particle_clock clock = start_clock(0.0, y);
            recorder rec;
            divergence div;
            // Long enough to turn, too short to come back to the other line.
            const double t_end = 2.5 / v0 + 20;
            ASSERT_EQ(dp_leg(f, &g, 1e-10, HUGE_VAL, y, clock, t_end, &rec, div), leg_end::reached);
            const bool met = d > 0;
            ASSERT_EQ(rec.events.size(), met ? 1u : 0u);
            if (!met) continue;
            const bool wall = sd.line == 0.0;
            EXPECT_EQ(rec.events[0].wall, wall);
            if (wall) {
                EXPECT_EQ(rec.events[0].y[0], 0.0);
                EXPECT_EQ(rec.events[0].y[2] * sd.dir, -std::fabs(rec.events[0].y[2]));
                // Sent back: it ends on the side it came from.
                EXPECT_LT(y[0] * sd.dir, 0.0);
            } else {
                EXPECT_EQ(rec.events[0].k, screen_index(0.0, g.screen_height, g.bins));
            }
        }
    }
}

// A tolerance below what rounding allows drives the step to its floor: the
// leg ends there with the step and time, the state before the step.
TEST(AdaptiveStep, FloorStopsTheLeg) {
    const double xb[1] = {0}, yb[1] = {0};
    const force_field f{-0.05, 1, xb, yb};
    double y[4] = {-1.0, 0.01, 1.0, 0.0};
    particle_clock clock = start_clock(0.0, y);
    divergence div;
    EXPECT_EQ(dp_leg(f, nullptr, 1e-30, 0.1, y, clock, 3.0, nullptr, div), leg_end::floor);
    EXPECT_LT(clock.h, step_floor(clock.t));
    EXPECT_LT(clock.t, 3.0);
    EXPECT_GT(clock.rejected, 0);
}

// Particles whose steps differ by orders of magnitude do not disturb each
// other: each leg's result depends on that particle alone, whatever was
// stepped before it.
TEST(AdaptiveStep, ParticlesAreIndependent) {
    const double xb[1] = {0}, yb[1] = {0};
    const force_field f{-0.02, 1, xb, yb};
    auto run = [&](double b) {
        double y[4] = {-1.0, b, 1.0, 0.0};
        particle_clock c = start_clock(0.0, y);
        divergence div;
        EXPECT_EQ(dp_leg(f, nullptr, 1e-9, 0.1, y, c, 2.0, nullptr, div), leg_end::reached);
        return std::vector<double>{y[0], y[1], y[2], y[3], c.hmin};
    };
    const std::vector<double> near = run(0.001), far = run(2.0);
    EXPECT_LT(near[4] * 1000, far[4]); // steps three orders apart
    EXPECT_EQ(run(0.001), near);
    EXPECT_EQ(run(2.0), far);
}

// Particles side by side in lanes, with steps far apart, mirrors, screen crossings and a stop among
// them, each get the bits and the events they get alone, on every code path.
// Asks a group to pause at every period-th question.
struct pause_every final : leg_pause {
    int period, asked = 0;
    explicit pause_every(int p) : period(p) {}
    bool now(const particle_clock*) override { return period > 0 && ++asked % period == 0; }
};

TEST(AdaptiveLanes, EachLaneAsAlonePausedOrNot) {
    const double xb[2] = {0.05, 0.05}, yb[2] = {-0.5, 0.5};
    const force_field f{-0.002, 2, xb, yb};
    const geometry g = two_slits();
    constexpr int n = adaptive_lanes + 1;
    double starts[n][4] = {
        {-1.0, -0.5005, 1.0, 0.0}, // a close pass at the lower bar's edge
        {-1.0, 0.2, 1.0, 0.0},     // mirrored on the closed middle
        {-1.0, 1.0, 1.0, 0.0},     // through the upper slit, far from the bars
        {-1.0, 0.5, 1.0, 0.0},     // head-on through the upper bar's hold
    };
    // The rest of the group like those, a little apart; the last one alone
    // in a second group.
    for (int l = 4; l < n; ++l) {
        for (int j = 0; j < 4; ++j)
            starts[l][j] = starts[l % 4][j];
        starts[l][1] += 1e-3 * l;
        starts[l][3] = 0.01;
    }
    every_path paths;
    for (simd_path p : paths.paths) {
        use_simd_path(p);
        SCOPED_TRACE(simd_path_name(p));
        for (double tol : {1e-6, 1e-10, 1e-30}) { // the last one ends at the floor
            for (int period : {0, 2, 7}) { // never paused, after every round, at every 7th question
                SCOPED_TRACE("tol " + std::to_string(tol) + ", pause period " +
                             std::to_string(period));
                double y[n][4];
                particle_clock c[n];
                recorder rec[n];
                crossing_sink* sinks[n];
                for (int l = 0; l < n; ++l) {
                    for (int j = 0; j < 4; ++j)
                        y[l][j] = starts[l][j];
                    c[l] = start_clock(0.0, y[l]);
                    sinks[l] = &rec[l];
                }
                divergence div[n];
                leg_end end[n];
                pause_every pause(period);
                for (double t_end : {1.5, 7.0}) {
                    // Taken up again until no lane is paused (with period 2
                    // each call takes one round of steps).
                    for (int go = 0; go < 1000000; ++go) {
                        pause.asked = 0;
                        dp_legs(f, &g, tol, 0.1, adaptive_lanes, y[0], c, t_end, sinks, div, end,
                                &pause);
                        dp_legs(f, &g, tol, 0.1, 1, y[n - 1], c + n - 1, t_end, sinks + n - 1,
                                div + n - 1, end + n - 1, &pause);
                        if (std::none_of(end, end + n,
                                         [](leg_end e) { return e == leg_end::paused; }))
                            break;
                    }
                }
                for (int l = 0; l < n; ++l) {
                    double alone[4] = {starts[l][0], starts[l][1], starts[l][2], starts[l][3]};
                    particle_clock ca = start_clock(0.0, alone);
                    recorder ra;
                    divergence da;
                    leg_end ea = leg_end::reached;
                    for (double t_end : {1.5, 7.0})
                        ea = dp_leg(f, &g, tol, 0.1, alone, ca, t_end, &ra, da);
                    // A lane that stopped is not taken up again.
                    EXPECT_TRUE(end[l] == ea || (end[l] == leg_end::stopped &&
                                                 (ea == leg_end::floor || ea == leg_end::diverged)))
                        << l;
                    for (int j = 0; j < 4; ++j)
                        EXPECT_EQ(bits(y[l][j]), bits(alone[j])) << l << " " << j;
                    EXPECT_EQ(bits(c[l].t), bits(ca.t)) << l;
                    EXPECT_EQ(bits(c[l].h), bits(ca.h)) << l;
                    EXPECT_EQ(c[l].evaluations, ca.evaluations) << l;
                    EXPECT_EQ(c[l].accepted, ca.accepted) << l;
                    ASSERT_EQ(rec[l].events.size(), ra.events.size()) << l;
                    for (std::size_t k = 0; k < ra.events.size(); ++k) {
                        EXPECT_EQ(rec[l].events[k].wall, ra.events[k].wall);
                        EXPECT_EQ(bits(rec[l].events[k].t), bits(ra.events[k].t));
                        EXPECT_EQ(rec[l].events[k].k, ra.events[k].k);
                    }
                }
                if (tol == 1e-30) {
                    EXPECT_TRUE(end[0] == leg_end::floor || end[0] == leg_end::stopped);
                    EXPECT_NE(c[0].flags & clock_stopped, 0);
                }
                if (tol == 1e-10) {
                    EXPECT_EQ(rec[1].events.size(), 1u);           // the mirror
                    EXPECT_GT(c[0].evaluations, c[2].evaluations); // the close pass costs
                }
            }
        }
    }
}

TEST(GridStep, TheStepATimeFallsIn) {
    struct {
        double t;
        int it;
    } cases[] = {{0.1, 1}, {0.1000001, 2}, {0.3, 3}, {0.29999, 3}, {0.0, 1}, {5.0, 4}};
    for (const auto& c : cases)
        EXPECT_EQ(grid_step(c.t, 0.1, 1, 4), c.it) << c.t;
}

} // namespace

namespace {

// A head-on pass through an attracting bar at the origin along the x axis,
// from (-a, 0) at speed v0: outside the hold the motion keeps
// v^2 / 2 - k / r (k = -q), inside it the force is linear (-k x / hold), a
// harmonic motion of frequency w = sqrt(k / hold). The time from -a to +a
// is twice the time from the hold's edge r0 out to a plus the time across
// the hold, 2 atan(w r0 / v(r0)) / w. Outside, dt = dr / v(r) is summed by
// Gauss-Legendre on pieces graded towards r0, in long double.
long double head_on_time(double k, double a, double v0) {
    const long double r0 = std::cbrt(1.0e-10L);
    const long double E = 0.5L * v0 * v0 - k / a;
    auto speed = [&](long double r) { return std::sqrt(2 * (E + k / r)); };
    static const long double x5[5] = {0.0L, 0.5384693101056830910363144L,
                                      -0.5384693101056830910363144L, 0.9061798459386639927976269L,
                                      -0.9061798459386639927976269L};
    static const long double w5[5] = {0.5688888888888888888888889L, 0.4786286704993664680412915L,
                                      0.4786286704993664680412915L, 0.2369268850561890875142640L,
                                      0.2369268850561890875142640L};
    long double outside = 0;
    const int pieces = 4000;
    const long double ratio = std::pow(static_cast<long double>(a) / r0, 1.0L / pieces);
    long double lo = r0;
    for (int p = 0; p < pieces; ++p) {
        const long double hi = p + 1 == pieces ? static_cast<long double>(a) : lo * ratio;
        const long double mid = 0.5L * (lo + hi), half = 0.5L * (hi - lo);
        for (int j = 0; j < 5; ++j)
            outside += w5[j] * half / speed(mid + half * x5[j]);
        lo = hi;
    }
    const long double w = std::sqrt(k / 1.0e-10L);
    return 2 * outside + 2 * std::atan(w * r0 / speed(r0)) / w;
}

// Where the adaptive step puts the head-on particle at the exact time of
// its arrival at +a: its distance from (a, 0).
double head_on_error(double k, double a, double v0, double tol) {
    const double xb[1] = {0}, yb[1] = {0};
    const force_field f{-k, 1, xb, yb};
    double y[4] = {-a, 0.0, v0, 0.0};
    particle_clock clock = start_clock(0.0, y);
    divergence div;
    const double t = static_cast<double>(head_on_time(k, a, v0));
    EXPECT_EQ(dp_leg(f, nullptr, tol, HUGE_VAL, y, clock, t, nullptr, div), leg_end::reached);
    return std::hypot(y[0] - a, y[1]);
}

} // namespace

// Through the hold about a bar the force has a kink that the pair's error
// estimate does not see; the step is cut where the particle enters and
// leaves it, so that the error falls with the tolerance there too: the
// slope of log error against log tolerance from 1e-8 to 1e-12 lies near 1,
// and the last two decades take the error down by more than 20 (without
// the cut, the slow pass stalls near 2e-8).
TEST(AdaptiveHold, HeadOnPassConvergesWithTheTolerance) {
    struct pass {
        double k, a, v0;
    };
    for (const pass& p : {pass{0.002, 1.0, 1.0}, pass{0.05, 0.5, 0.3}, pass{0.002, 0.3, 0.05}}) {
        SCOPED_TRACE(testing::Message() << "k " << p.k << ", v0 " << p.v0);
        std::vector<double> lt, le;
        double at_1e10 = 0, at_1e12 = 0;
        for (int d = 8; d <= 12; ++d) {
            const double tol = std::pow(10.0, -d);
            const double e = head_on_error(p.k, p.a, p.v0, tol);
            if (d == 10) at_1e10 = e;
            if (d == 12) at_1e12 = e;
            lt.push_back(-d);
            le.push_back(std::log10(e));
        }
        EXPECT_GT(least_squares_slope(lt, le), 0.7);
        EXPECT_LT(least_squares_slope(lt, le), 1.3);
        EXPECT_LT(at_1e10, 1e-6);
        EXPECT_LT(at_1e12, at_1e10 / 20);
    }
}

// The adaptive pair under a law of the table other than the inverse square
// (on the scalar path): a bound orbit about a screened bar keeps its
// energy, and so does a head-on pass through the bar's hold, the better the
// tighter the tolerance: the steps are cut at the edge of the hold the law
// tells (without the cut the pass keeps it five to ten times worse).
TEST(AdaptiveLaws, ScreenedOrbitsKeepTheirEnergy) {
    const law_entry& law = laws[1];
    ASSERT_EQ(std::string(law.name), "screened");
    {
        const double xb[1] = {0.2}, yb[1] = {-0.1}, v[1] = {1.5};
        const force_field f{-0.05, 1, xb, yb, nullptr, &law, v};
        double y[4] = {xb[0] + 0.5, yb[0], 0.0, 0.25};
        const double e0 = energy(f, y);
        particle_clock clock = start_clock(0.0, y);
        double worst = 0;
        for (int leg = 1; leg <= 80; ++leg) {
            divergence div;
            ASSERT_EQ(dp_leg(f, nullptr, 1e-10, HUGE_VAL, y, clock, 0.5 * leg, nullptr, div),
                      leg_end::reached);
            worst = std::max(worst, relative_drift(energy(f, y), e0));
        }
        EXPECT_LT(worst, 1e-7);
        EXPECT_GT(std::hypot(y[0] - xb[0], y[1] - yb[0]), 0.05); // still in orbit
    }
    const double xb[1] = {0}, yb[1] = {0}, v[1] = {0.3};
    const force_field f{-0.05, 1, xb, yb, nullptr, &law, v};
    const struct { double tol, most; } passes[] = {{1e-10, 5e-7}, {1e-12, 2e-8}};
    for (const auto& p : passes) {
        SCOPED_TRACE(p.tol);
        double y[4] = {-1.0, 0.0, 0.3, 0.0};
        const double e0 = energy(f, y);
        particle_clock clock = start_clock(0.0, y);
        double worst = 0;
        for (int leg = 1; leg <= 80; ++leg) {
            divergence div;
            ASSERT_EQ(dp_leg(f, nullptr, p.tol, HUGE_VAL, y, clock, 0.1 * leg, nullptr, div),
                      leg_end::reached);
            worst = std::max(worst, std::fabs(energy(f, y) - e0));
        }
        EXPECT_GT(y[0], 1.0); // through the bar and beyond
        EXPECT_LT(worst, p.most);
    }
}
