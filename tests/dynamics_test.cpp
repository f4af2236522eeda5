// Force law and Runge-Kutta step.
#include "dynamics.h"
#include "energy.h"
#include "force_law.h"
#include "force_laws.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

// Bars of strengths of their own act as fields of one bar each, added in bar
// order: the force, the potential (outside and inside the hold) and the
// closest pass.
TEST(ForceLaw, StrengthPerBarIsThatBarsFieldAlone) {
    double xb[3] = {0.05, 0.05, 1.0}, yb[3] = {-0.5, 0.5, 0.0}, qb[3] = {0.002, -0.003, 0.0125};
    const force_field all{99.0, 3, xb, yb, qb}; // q is not used
    const double at[][2] = {{-1.0, 0.2}, {0.05, 0.5 + 1e-4}, {0.3, -0.45}, {1.0, 0.0}};
    for (const auto& p : at) {
        const double y[4] = {p[0], p[1], 0.9, -0.1};
        double d[4];
        divergence div;
        ASSERT_TRUE(dgl(all, 4, 0.0, y, d, div));
        double ax = 0.0, ay = 0.0, u = 0.0;
        bar_pass nearest{INFINITY, INFINITY};
        for (int k = 0; k < 3; ++k) {
            const force_field one{qb[k], 1, xb + k, yb + k};
            double dk[4];
            ASSERT_TRUE(dgl(one, 4, 0.0, y, dk, div));
            ax = ax + dk[2];
            ay = ay + dk[3];
            u += potential(one, y[0], y[1]);
            const bar_pass b = closest_pass(one, 0.5, y);
            if (b.distance < nearest.distance) nearest = b;
        }
        EXPECT_EQ(d[2], ax) << p[0] << " " << p[1];
        EXPECT_EQ(d[3], ay) << p[0] << " " << p[1];
        EXPECT_EQ(potential(all, y[0], y[1]), u) << p[0] << " " << p[1];
        EXPECT_EQ(closest_pass(all, 0.5, y).distance, nearest.distance);
        EXPECT_EQ(closest_pass(all, 0.5, y).time, nearest.time);
    }
    // Inside the hold the potential is the quadratic that meets q / r at its
    // edge r0 = hold^(1/3), and the force falls linearly to zero at the bar.
    const double r0 = std::cbrt(force_law::hold);
    const force_field one{0.002, 1, xb, yb};
    EXPECT_NEAR(potential(one, xb[0] + r0 * (1 - 1e-9), yb[0]), 0.002 / r0, 1e-6 * 0.002 / r0);
    EXPECT_EQ(potential(one, xb[0], yb[0]), 1.5 * 0.002 / r0);
}

// Each law of the table other than the inverse square: dgl takes its force
// from the law, and its potential is the one whose slope the force is
// (central differences, outside the hold and inside it), which fades to 0
// far from the bar. An attracting bar's orbit, stepped short, keeps the
// energy of that potential.
TEST(ForceLaws, PotentialIsTheForcesAndAnOrbitKeepsItsEnergy) {
    double xb[1] = {0.2}, yb[1] = {-0.1};
    for (int k = 1; k < law_count; ++k) {
        const law_entry& law = laws[k];
        SCOPED_TRACE(law.name);
        double v[max_law_parameters];
        for (int j = 0; j < law.count; ++j)
            v[j] = 1.5 * law.parameters[j].fallback;
        const double q = -0.05;
        const force_field f{q, 1, xb, yb, nullptr, &law, v};
        const double r0 = std::cbrt(force_law::hold);
        for (const double r : {0.3 * r0, 0.8 * r0, 0.01, 0.37, 2.0}) {
            const double x = xb[0] + 0.6 * r, y = yb[0] + 0.8 * r;
            const double s[4] = {x, y, 0.0, 0.0};
            double d[4];
            divergence div;
            ASSERT_TRUE(dgl(f, 4, 0.0, s, d, div));
            const double dx = x - xb[0], dy = y - yb[0], r2 = dx * dx + dy * dy;
            double fx, fy;
            law.force(v, q, dx, dy, r2, std::pow(r2, 1.5), fx, fy);
            EXPECT_EQ(d[2], fx) << r;
            EXPECT_EQ(d[3], fy) << r;
            const double h = 1e-6 * r;
            const double gx = -(potential(f, x + h, y) - potential(f, x - h, y)) / (2 * h);
            const double gy = -(potential(f, x, y + h) - potential(f, x, y - h)) / (2 * h);
            EXPECT_NEAR(gx, fx, 1e-6 * std::hypot(fx, fy)) << r;
            EXPECT_NEAR(gy, fy, 1e-6 * std::hypot(fx, fy)) << r;
        }
        EXPECT_LT(std::fabs(potential(f, 1e9, 0.0)),
                  1e-6 * std::fabs(potential(f, xb[0] + 1.0, yb[0])));
        // The edge of the hold that the law tells the adaptive pair is its
        // force's kink: the force grows towards it from inside and falls
        // beyond it.
        if (const double edge = law.hold_r2(v); edge > 0) {
            const auto strength = [&](double r) {
                double fx, fy;
                law.force(v, q, r, 0.0, r * r, std::pow(r * r, 1.5), fx, fy);
                return std::fabs(fx);
            };
            const double re = std::sqrt(edge);
            EXPECT_LT(strength(0.999 * re), strength(re));
            EXPECT_LT(strength(1.001 * re), strength(re));
        }
        // A bound orbit about the bar, a few turns of it.
        double y[4] = {xb[0] + 0.5, yb[0], 0.0, 0.25};
        const double e0 = energy(f, y);
        ASSERT_LT(e0, 0.0);
        double worst = 0.0;
        for (int step = 0; step < 40000; ++step) {
            divergence div;
            ASSERT_EQ(runge(f, 4, 1e-3, step * 1e-3, y, div), step_status::ok);
            worst = std::max(worst, relative_drift(energy(f, y), e0));
        }
        EXPECT_LT(worst, 1e-9);
        EXPECT_GT(std::hypot(y[0] - xb[0], y[1] - yb[0]), 0.05); // still in orbit
    }
}

// The hold as the law tells it (the energy check's hints ask it): inside
// where r^3 lies below hold, so that the held denominator is hold itself.
TEST(ForceLaw, InsideHoldWhereTheDenominatorIsHeld) {
    const double r0 = std::cbrt(force_law::hold);
    const struct {
        double r;
        bool inside;
    } cases[] = {{0.0, true},  {r0 * (1 - 1e-6), true}, {r0 * (1 + 1e-6), false},
                 {1.0, false}, {INFINITY, false},       {NAN, false}};
    const law_choice defaults;
    for (const auto& c : cases) {
        EXPECT_EQ(force_law::inside_hold(c.r), c.inside) << c.r;
        const double r3 = std::pow(c.r, 3);
        if (std::isfinite(r3) && r3 != force_law::hold) {
            EXPECT_EQ(force_law::held(r3) == force_law::hold, c.inside) << c.r;
        }
        // Every law of the table holds its denominator as the inverse square
        // does, and says so to the energy check's hints.
        for (int k = 0; k < law_count; ++k) {
            force_field f;
            if (k > 0) {
                f.law = &laws[k];
                f.law_values = defaults.values + first_slot(k);
            }
            EXPECT_EQ(inside_hold(f, c.r), c.inside) << laws[k].name << " " << c.r;
        }
    }
}

TEST(ForceLaw, InverseSquareWithFloorAndNoBars) {
    double xb[1] = {0.0}, yb[1] = {0.0};
    struct {
        double q;
        int nbar;
        double x, y;
        double ax, ay;
    } cases[] = {
        {1.0, 1, 2.0, 0.0, 0.25, 0.0},
        {-1.0, 1, 2.0, 0.0, -0.25, 0.0},
        {1.0, 1, 0.0, -2.0, 0.0, -0.25},
        {1.0, 1, 1.0e-5, 0.0, 1.0e5, 0.0}, // r^3 below the floor 1e-10
        {1.0, 1, 0.0, 0.0, 0.0, 0.0},      // on the bar: no force
        {1.0, 0, 2.0, 0.0, 0.0, 0.0},
        {1.0, -3, 2.0, 0.0, 0.0, 0.0},
    };
    for (const auto& c : cases) {
        force_field f{c.q, c.nbar, xb, yb};
        double y[4] = {c.x, c.y, 3.0, -4.0}, d[4];
        divergence div;
        ASSERT_TRUE(dgl(f, 4, 0.0, y, d, div));
        EXPECT_EQ(d[0], 3.0);
        EXPECT_EQ(d[1], -4.0);
        EXPECT_DOUBLE_EQ(d[2], c.ax) << c.x << "," << c.y;
        EXPECT_DOUBLE_EQ(d[3], c.ay) << c.x << "," << c.y;
    }
}

TEST(ForceLaw, ForcesOfSeveralBarsAdd) {
    double xb[2] = {0.0, 4.0}, yb[2] = {0.0, 0.0};
    force_field f{1.0, 2, xb, yb};
    double y[4] = {2.0, 0.0, 0.0, 0.0}, d[4];
    divergence div;
    ASSERT_TRUE(dgl(f, 4, 0.0, y, d, div));
    EXPECT_EQ(d[2], 0.0); // pushed equally from both sides
    y[0] = 1.0;
    ASSERT_TRUE(dgl(f, 4, 0.0, y, d, div));
    EXPECT_DOUBLE_EQ(d[2], 1.0 - 1.0 / 9.0);
}

TEST(ForceLaw, DivergenceGuardNamesTheFirstComponentBeyond) {
    force_field f{};
    divergence div;
    double d[4];
    double ok[4] = {1.0e100, -1.0e100, NAN, 0.0};
    EXPECT_TRUE(dgl(f, 4, 0.5, ok, d, div)); // the bound itself and NaN pass
    double bad[4] = {0.0, 1.0000001e100, -INFINITY, 0.0};
    EXPECT_FALSE(dgl(f, 4, 0.5, bad, d, div));
    EXPECT_EQ(div.j, 2);
    EXPECT_EQ(div.value, 1.0000001e100);
    EXPECT_EQ(div.t, 0.5);
    double inf[4] = {0.0, 0.0, 0.0, INFINITY};
    EXPECT_FALSE(dgl(f, 4, 0.0, inf, d, div));
    EXPECT_EQ(div.j, 4);
    EXPECT_TRUE(dgl(f, 3, 0.0, inf, d, div)); // nf bounds the guard
}

TEST(RungeKutta, FreeFlightIsExact) {
    force_field f{};
    double y[4] = {0.0, 0.0, 6.0, 3.0};
    divergence div;
    ASSERT_EQ(runge(f, 4, 0.5, 0.0, y, div), step_status::ok);
    EXPECT_EQ(y[0], 3.0);
    EXPECT_EQ(y[1], 1.5);
    EXPECT_EQ(y[2], 6.0);
    EXPECT_EQ(y[3], 3.0);
}

TEST(RungeKutta, OneBarStepMatchesTheTextbookStep) {
    double xb[1] = {0.0}, yb[1] = {0.0};
    force_field f{1.0, 1, xb, yb};
    double y[4] = {2.0, 0.0, 0.0, 0.0};
    divergence div;
    ASSERT_EQ(runge(f, 4, 0.1, 0.0, y, div), step_status::ok);
    EXPECT_NEAR(y[0], 2.00124974, 5e-9);
    EXPECT_EQ(y[1], 0.0);
    EXPECT_NEAR(y[2], 0.02498959, 5e-9);
    EXPECT_EQ(y[3], 0.0);
}

TEST(RungeKutta, DivergingTrialStateLeavesTheStateAlone) {
    force_field f{};
    // The state itself is within bounds; the trial state of the second
    // evaluation, x + vx h / 2, is not.
    double y[4] = {1.0e100, 0.0, 1.0e100, 0.0};
    divergence div;
    EXPECT_EQ(runge(f, 4, 1.0, 0.0, y, div), step_status::diverged);
    EXPECT_EQ(div.j, 1);
    EXPECT_EQ(div.t, 0.5);
    EXPECT_DOUBLE_EQ(div.value, 1.5e100);
    EXPECT_EQ(y[0], 1.0e100);
}

TEST(RungeKutta, TooManyEquationsEvaluatesNothing) {
    force_field f{};
    double y[nfmax + 1] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
    divergence div;
    EXPECT_EQ(runge(f, nfmax + 1, 0.1, 0.0, y, div), step_status::too_many_equations);
    for (int j = 0; j <= nfmax; ++j)
        EXPECT_EQ(y[j], j + 1);
}

} // namespace
