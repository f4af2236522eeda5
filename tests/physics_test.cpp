// Physics of whole runs: checks that no restatement of the stepping code can
// pass by accident. Trajectories that pass near a bar depend on the last bit
// of the power function, so these compare with physics and tolerances.
#include "harness.h"
#include "input_fixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct snapshot {
    double t = 0;
    std::vector<std::vector<double>> rows; // x, y, vx, vy
};

std::vector<snapshot> snapshots(const std::string& text) {
    std::vector<snapshot> s;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line[0] == '#') {
            s.push_back({std::stod(line.substr(6, 15)), {}});
        } else if (!s.empty() && line.size() == 65) {
            std::vector<double> r;
            r.reserve(4);
            for (int j = 0; j < 4; ++j)
                r.push_back(std::stod(line.substr(5 + 15 * j, 15)));
            s.back().rows.push_back(r);
        }
    }
    return s;
}

std::string real(double v) {
    char b[40];
    std::snprintf(b, sizeof b, "%.17g", v);
    return b;
}

// One particle on y = 0 through a wide single slit, one bar at (xb, yb), no
// screen in the way.
input_fixture one_particle(double q, double v, double xb, double yb, double tmax, double dt,
                           int nout) {
    input_fixture in;
    in.nmax = "1";
    in.nslit = "1";
    in.ys = "100";
    in.y1 = "100";
    in.q = real(q);
    in.vx0 = real(v);
    in.rx0 = "-1";
    in.tmax = real(tmax);
    in.delta_t = real(dt);
    in.nout = std::to_string(nout);
    in.xd = "1e9";
    in.bars = {real(xb) + ", " + real(yb)};
    return in;
}

std::vector<snapshot> fly(const input_fixture& in) {
    scratch_dir d;
    d.write("input.txt", in.text());
    run_result r = d.run();
    EXPECT_EQ(r.status, 0) << r.err;
    return snapshots(d.read("output.txt"));
}

// Rutherford scattering: for an inverse-square force of strength q on a unit
// mass with speed v and impact parameter b, tan(theta / 2) = |q| / (v^2 b).
// The bar stands x0 beyond the start and the run ends x0 beyond the bar; the
// force's slow tail leaves a miss of order b / x0, so the test also shows the
// miss shrinking as x0 doubles.
TEST(Physics, ScatteringAngle) {
    const double v = 1.0, b = 1.0;
    for (double q : {0.1, -0.1}) {
        const double expect = 2 * std::atan(std::fabs(q) / (v * v * b));
        double misses[2];
        int n = 0;
        for (double x0 : {1000.0, 2000.0}) {
            // The bar below the path: a repulsive one turns the particle up.
            auto s = fly(one_particle(q, v, x0, -b, 2 * x0 / v, 0.01, 1));
            ASSERT_EQ(s.size(), 2u);
            const auto& r = s.back().rows.at(0);
            const double theta = std::atan2(r[3], r[2]);
            EXPECT_EQ(theta > 0, q > 0) << "q = " << q;
            misses[n] = std::fabs(std::fabs(theta) - expect);
            EXPECT_LT(misses[n], std::fabs(q) * b / (v * v * x0)) << "q = " << q << " x0 = " << x0;
            ++n;
        }
        EXPECT_LT(misses[1], 0.7 * misses[0]) << "q = " << q;
    }
}

// A fourth-order step: halving the step divides the error by about 16.
TEST(Physics, ConvergenceOrderFour) {
    auto end = [](double dt) {
        auto s = fly(one_particle(-0.3, 1.0, 2.0, -0.5, 6.0, dt, 1));
        return s.back().rows.at(0);
    };
    const auto fine = end(0.00125);
    auto error = [&](double dt) {
        auto r = end(dt);
        return std::hypot(r[0] - fine[0], r[1] - fine[1]);
    };
    const double e1 = error(0.1), e2 = error(0.05);
    EXPECT_GT(e2, 1e-5) << "errors too close to the printed precision";
    EXPECT_GE(e1 / e2, 13.0) << e1 << " " << e2;
    EXPECT_LE(e1 / e2, 19.0) << e1 << " " << e2;
}

// Energy v^2 / 2 + q / r and angular momentum about the bar are conserved.
TEST(Physics, EnergyAndAngularMomentumConserved) {
    const double q = 0.3, xb = 20.0, yb = 0.5;
    auto s = fly(one_particle(q, 1.0, xb, yb, 40.0, 0.01, 40));
    ASSERT_EQ(s.size(), 41u);
    auto energy = [&](const std::vector<double>& r) {
        return 0.5 * (r[2] * r[2] + r[3] * r[3]) + q / std::hypot(r[0] - xb, r[1] - yb);
    };
    auto momentum = [&](const std::vector<double>& r) {
        return (r[0] - xb) * r[3] - (r[1] - yb) * r[2];
    };
    const double e0 = energy(s[0].rows[0]), l0 = momentum(s[0].rows[0]);
    double closest = 1e9;
    for (const auto& sn : s) {
        const auto& r = sn.rows[0];
        closest = std::min(closest, std::hypot(r[0] - xb, r[1] - yb));
        EXPECT_NEAR(energy(r), e0, 1e-5) << "t = " << sn.t;
        EXPECT_NEAR(momentum(r), l0, 1e-4) << "t = " << sn.t;
    }
    EXPECT_LT(closest, 1.5); // the particle did pass close to the bar
    // and it was turned: the velocity is no longer along x
    EXPECT_GT(std::fabs(s.back().rows[0][3]), 0.1);
}

} // namespace
