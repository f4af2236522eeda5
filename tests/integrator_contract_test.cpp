// What every integrator owes the run, one table of integrators over the real
// binary: free flight straight and exact to the printed digits, the energy
// of a bound orbit kept, the bytes of one thread on every thread count, and
// a run stopped and resumed that ends as the run made in one go. A new
// method joins the table with the options that choose it.
#include "checkpoint_helpers.h"
#include "input_fixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct method_case {
    const char* name;
    std::vector<std::string> args;    // the options that choose it
    const char* orbit_dt;             // a delta_t with which it keeps a bound orbit's energy
    std::vector<std::string> by_name; // the same, with --method NAME
};

const method_case methods[] = {
    {"rk4", {}, "0.0005", {"--method", "rk4"}},
    {"dopri5", {"--adaptive", "1e-10"}, "0.5", {"--method", "dopri5", "--adaptive", "1e-10"}},
};

class Integrators : public testing::TestWithParam<method_case> {};

std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The rows (x, y, vx, vy) of every snapshot of output.txt, with its time.
struct snapshot_rows {
    double t;
    std::vector<std::vector<double>> rows;
};
std::vector<snapshot_rows> snapshots_of(const std::string& output) {
    std::vector<snapshot_rows> s;
    std::istringstream is(output);
    std::string line;
    while (std::getline(is, line)) {
        int it = 0, n = 0;
        double t = 0;
        if (line.rfind('#', 0) == 0 &&
            std::sscanf(line.c_str() + 1, "%d %lf %d", &it, &t, &n) == 3) {
            s.push_back({t, {}});
            continue;
        }
        int id;
        double x, y, vx, vy;
        if (!s.empty() &&
            std::sscanf(line.c_str(), "%d %lf %lf %lf %lf", &id, &x, &y, &vx, &vy) == 5)
            s.back().rows.push_back({x, y, vx, vy});
    }
    return s;
}

// One unit in the sixth significant digit of v, as output.txt writes it.
double sixth(double v) {
    const double a = std::fabs(v);
    return a < 1e-300 ? 1e-300 : std::pow(10.0, std::floor(std::log10(a)) - 5);
}

TEST_P(Integrators, FreeFlightIsStraightAndExact) {
    const method_case& m = GetParam();
    input_fixture in;
    in.nmax = "16";
    in.tmax = "8.0";
    in.delta_t = "0.5";
    in.nout = "4";
    in.vy0 = "0.25";
    in.nslit = "1"; // open for |y| <= 4: the beam, |y| < 2, passes whole
    const outcome o = run_fixture(in.text(), std::vector<std::string>{"-q"} + m.args);
    ASSERT_EQ(o.r.status, 0) << o.r.err;
    const std::vector<snapshot_rows> snaps = snapshots_of(o.output);
    ASSERT_EQ(snaps.size(), 5u);
    const std::vector<std::vector<double>>& start = snaps[0].rows;
    ASSERT_EQ(start.size(), 16u);
    for (const snapshot_rows& s : snaps)
        for (std::size_t i = 0; i < s.rows.size(); ++i) {
            // Six digits are written, of the start too: within a unit of
            // the sixth digit of each.
            const double x = -1.0 + s.t, y = start[i][1] + 0.25 * s.t;
            EXPECT_NEAR(s.rows[i][0], x, sixth(x)) << s.t << " " << i;
            EXPECT_NEAR(s.rows[i][1], y, sixth(y) + sixth(start[i][1])) << s.t << " " << i;
            EXPECT_EQ(s.rows[i][2], 1.0);
            EXPECT_EQ(s.rows[i][3], 0.25);
        }
}

TEST_P(Integrators, BoundOrbitKeepsItsEnergy) {
    const method_case& m = GetParam();
    // Bound orbits about an attracting bar on the screen line, right of the
    // wall (as in the adaptive tests), for a few periods.
    input_fixture in;
    in.nmax = "8";
    in.tmax = "4.0";
    in.delta_t = m.orbit_dt;
    in.nslit = "1";
    in.nout = "2";
    in.vx0 = "0.0";
    in.vy0 = "1.0"; // near the circular speed 1.12: orbits of little eccentricity
    in.xd = "0.6";
    in.yd = "2.0";
    in.ys = "0.05";
    in.y1 = "0.1";
    in.q = "-0.5";
    in.rx0 = "0.2";
    in.bars = {"0.6, 0.0"};
    scratch_dir d;
    d.write("input.txt", in.text());
    const run_result r = d.run(std::vector<std::string>{"-q", "--summary", "s.json"} + m.args);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string json = d.read("s.json");
    const std::size_t p = json.find("\"max_energy_drift\": ");
    ASSERT_NE(p, std::string::npos) << json;
    EXPECT_LT(std::atof(json.c_str() + p + 20), 1e-6) << json;
    // They go round the bar, across the screen line.
    EXPECT_EQ(json.find("\"screen_counts\": 0,"), std::string::npos) << json;
}

TEST_P(Integrators, EveryThreadCountGivesTheBytesOfOne) {
    const method_case& m = GetParam();
    const std::string input = fixture_text("double-slit"); // mirrors and screen warnings
    const outcome one = run_fixture(input, std::vector<std::string>{"-j", "1"} + m.args);
    ASSERT_EQ(one.r.status, 0) << one.r.err;
    for (const char* j : {"3", "8"}) {
        const outcome o = run_fixture(input, std::vector<std::string>{"-j", j} + m.args);
        EXPECT_EQ(o.r.status, 0) << j;
        EXPECT_EQ(o.r.out, one.r.out) << j;
        EXPECT_EQ(o.r.err, one.r.err) << j;
        EXPECT_TRUE(o.output == one.output) << "-j " << j;
        EXPECT_EQ(o.outscreen, one.outscreen) << j;
    }
}

TEST_P(Integrators, StoppedAndResumedEndsAsOneRun) {
    const method_case& m = GetParam();
    const std::string input = fixture_text("warnings"); // screen warnings, mirrors
    const outcome one = run_fixture(input, std::vector<std::string>{"-j", "2"} + m.args);
    ASSERT_EQ(one.r.status, 0) << one.r.err;
    scratch_dir d;
    d.write("input.txt", input);
    // Stopped after its second checkpoint, resumed on other threads.
    const run_result stop =
        d.run(std::vector<std::string>{"-j", "3"} + every_chunk + m.args, shim_env("2:15:a"));
    ASSERT_EQ(stop.status, 4) << stop.err;
    const run_result rest = d.run(std::vector<std::string>{"--resume", "-j", "1"} + m.args);
    EXPECT_EQ(rest.status, 0) << rest.err;
    EXPECT_EQ(stop.out + rest.out, one.r.out);
    EXPECT_TRUE(d.read("output.txt") == one.output);
    EXPECT_EQ(d.read("outscreen.txt"), one.outscreen);
    EXPECT_FALSE(d.exists(checkpoint_file));
}

TEST_P(Integrators, ChosenByItsNameAsByItsOptions) {
    const method_case& m = GetParam();
    const std::string input = fixture_text("warnings");
    const outcome by_options = run_fixture(input, std::vector<std::string>{"-j", "2"} + m.args);
    const outcome by_name = run_fixture(input, std::vector<std::string>{"-j", "2"} + m.by_name);
    ASSERT_EQ(by_options.r.status, 0) << by_options.r.err;
    EXPECT_EQ(by_name.r.status, 0) << by_name.r.err;
    EXPECT_EQ(by_name.r.out, by_options.r.out);
    EXPECT_EQ(by_name.r.err, by_options.r.err);
    EXPECT_TRUE(by_name.output == by_options.output);
    EXPECT_EQ(by_name.outscreen, by_options.outscreen);
}

INSTANTIATE_TEST_SUITE_P(Every, Integrators, testing::ValuesIn(methods),
                         [](const testing::TestParamInfo<method_case>& i) {
                             return std::string(i.param.name);
                         });

// A name that is no method, and a method without the options it needs or
// with those it does not take: status 2 and one line, nothing run.
TEST(MethodNames, RefusedWithWhatTheyNeed) {
    const struct {
        std::vector<std::string> args;
        const char* line;
    } cases[] = {
        {{"--method", "rk45"}, "slitbeam: --method needs one of: rk4, dopri5"},
        {{"--method", "dopri5"},
         "slitbeam: --method dopri5 steps each particle at its own pace: give --adaptive TOL too"},
        {{"--method", "rk4", "--adaptive", "1e-8"},
         "slitbeam: --method rk4 is a fixed step: it takes no --adaptive TOL"},
    };
    for (const auto& c : cases) {
        scratch_dir d;
        d.write("input.txt", fixture_text("warnings"));
        const run_result r = d.run(c.args);
        EXPECT_EQ(r.status, 2) << c.line;
        EXPECT_EQ(r.err.substr(0, r.err.find('\n')), c.line);
        EXPECT_FALSE(d.exists("output.txt")) << c.line;
    }
}

} // namespace
