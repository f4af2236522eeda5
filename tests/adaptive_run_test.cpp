// The adaptive mode of the real binary: its option, the bytes it writes on
// every thread count and code path, and the stop at the step floor.
#include "fixture_cases.h"
#include "input_fixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::vector<std::string> lines_of(const std::string& s) {
    std::vector<std::string> v;
    for (std::size_t p = 0; p < s.size();) {
        const std::size_t e = s.find('\n', p);
        v.push_back(s.substr(p, e - p));
        p = e == std::string::npos ? s.size() : e + 1;
    }
    return v;
}

// A bad --adaptive or --max-step: status 2, one line that names the option
// and echoes the value given, nothing written.
TEST(AdaptiveOption, BadValuesAreStatus2OneLineNothingWritten) {
    const std::string tol = "needs a tolerance from 1e-100 to 0.1, such as 1e-8";
    const std::string cap =
        "needs a step length above 0, such as 0.5 (it caps the steps of --adaptive)";
    const std::string finest =
        " (below 1e-100 the step controller's figures leave the range of a double; below about "
        "2e-16 a run stops at the step floor)";
    const struct {
        std::vector<std::string> args;
        std::string line;
    } cases[] = {
        {{"--adaptive", "0"}, "--adaptive 0: " + tol},
        {{"--adaptive", "-1e-8"}, "--adaptive -1e-8: " + tol},
        {{"--adaptive", "nan"}, "--adaptive nan: " + tol},
        {{"--adaptive", "1e-"}, "--adaptive 1e-: " + tol},
        {{"--adaptive", "inf"}, "--adaptive inf: " + tol},
        {{"--adaptive", "0.2"}, "--adaptive 0.2: " + tol},
        {{"--adaptive", "1e-8x"}, "--adaptive 1e-8x: " + tol},
        {{"--adaptive", "0x1p-30"}, "--adaptive 0x1p-30: " + tol}, // hexadecimal
        {{"--adaptive", "1e-200"}, "--adaptive 1e-200: " + tol + finest},
        {{"--adaptive", "5e-324"}, "--adaptive 5e-324: " + tol + finest},
        {{"--adaptive", "1e-400"}, "--adaptive 1e-400: " + tol}, // reads as 0
        {{"--adaptive"}, "--adaptive " + tol},
        {{"--adaptive="}, "--adaptive " + tol},
        {{"--adaptive", ""}, "--adaptive " + tol},
        {{"--adaptive", "1e-8", "--max-step", "0"}, "--max-step 0: " + cap},
        {{"--adaptive", "1e-8", "--max-step", "-1"}, "--max-step -1: " + cap},
        {{"--adaptive", "1e-8", "--max-step", "inf"}, "--max-step inf: " + cap},
        {{"--adaptive", "1e-8", "--max-step", "nan"}, "--max-step nan: " + cap},
        {{"--adaptive", "1e-8", "--max-step", "x"}, "--max-step x: " + cap},
        {{"--adaptive", "1e-8", "--max-step", "0x1p-3"}, "--max-step 0x1p-3: " + cap},
        {{"--adaptive", "1e-8", "--max-step"}, "--max-step " + cap},
        {{"--max-step", "0.5"},
         "--max-step caps the steps of the adaptive mode: give --adaptive TOL too"},
    };
    for (const auto& c : cases) {
        std::string how;
        for (const std::string& a : c.args)
            how += "'" + a + "' ";
        scratch_dir d;
        d.write("input.txt", input_fixture{}.text());
        const run_result r = d.run(c.args);
        EXPECT_EQ(r.status, 2) << how;
        EXPECT_EQ(r.out, "") << how;
        const std::vector<std::string> err = lines_of(r.err);
        ASSERT_EQ(err.size(), 1u) << how << ": " << r.err;
        EXPECT_EQ(err[0], "slitbeam: " + c.line) << how;
        EXPECT_FALSE(d.exists("output.txt")) << how;
    }
    // The largest tolerance allowed runs, and so does a cap.
    EXPECT_EQ(run_input(input_fixture{}.text(), {"--adaptive=0.1", "-q"}).status, 0);
    EXPECT_EQ(
        run_input(input_fixture{}.text(), {"--adaptive", "1e-8", "--max-step=0.05", "-q"}).status,
        0);
}

// Particles on bound orbits about an attracting bar that stands on the
// screen line cross it towards +x once per period, hundreds of times in a
// snapshot interval (more than a block's table holds, which then pauses to
// have them counted): every crossing is counted whatever delta_t (which sets
// only the snapshot times) and the thread count, and the total lies between
// the whole periods each particle completes and one more.
TEST(AdaptiveRuns, BoundOrbitsOnTheScreenLineCountEveryCrossing) {
    input_fixture in;
    in.nmax = "20";
    in.tmax = "640.0"; // 40 steps of 16
    in.nslit = "1";
    in.nout = "1";
    in.ns = "20";
    in.vx0 = "0.0";
    in.vy0 = "0.3";
    in.xd = "0.6";
    in.yd = "2.0";
    in.ys = "0.05";
    in.y1 = "0.1"; // the beam within |y| < 0.1
    in.q = "-0.5";
    in.rx0 = "0.2";
    in.bars = {"0.6, 0.0"};
    auto total = [](const std::string& outscreen) {
        std::istringstream is(outscreen);
        double pos, n, sum = 0;
        while (is >> pos >> n)
            sum += n;
        return sum;
    };
    const std::vector<std::string> mode = {"-q", "--adaptive", "1e-10"};
    in.delta_t = "16.0";
    const outcome one = run_fixture(in.text(), {"-q", "--adaptive", "1e-10", "-j", "1"});
    ASSERT_EQ(one.r.status, 0) << one.r.err;
    // The periods from the starting states in output.txt: E = v^2 / 2 + q / r,
    // a = |q| / (2 |E|), T = 2 pi sqrt(a^3 / |q|).
    double least = 0, most = 0;
    std::istringstream os(one.output);
    std::string line;
    int rows = 0;
    while (std::getline(os, line) && rows < 20) {
        int id;
        double x, y, vx, vy;
        if (line.empty() || line[0] == '#' ||
            std::sscanf(line.c_str(), "%d %lf %lf %lf %lf", &id, &x, &y, &vx, &vy) != 5)
            continue;
        const double r = std::hypot(x - 0.6, y);
        const double E = 0.5 * (vx * vx + vy * vy) - 0.5 / r;
        const double a = 0.5 / (2 * std::fabs(E));
        const double T = 2 * M_PI * std::sqrt(a * a * a / 0.5);
        least += std::floor(640.0 / T);
        most += std::floor(640.0 / T) + 1;
        ++rows;
    }
    ASSERT_EQ(rows, 20) << one.output.substr(0, 2000);
    const double counted = total(one.outscreen);
    EXPECT_GE(counted, least);
    EXPECT_LE(counted, most);
    EXPECT_GT(counted, 20 * 600); // hundreds per particle, thousands per block
    for (const char* dt : {"1.0", "0.01"}) {
        in.delta_t = dt;
        const outcome o = run_fixture(in.text(), mode);
        ASSERT_EQ(o.r.status, 0) << o.r.err;
        EXPECT_EQ(o.outscreen, one.outscreen) << "delta_t " << dt;
    }
    in.delta_t = "16.0";
    for (const char* j : {"4", "7"}) {
        const outcome o = run_fixture(in.text(), {"-q", "--adaptive", "1e-10", "-j", j});
        EXPECT_EQ(o.outscreen, one.outscreen) << "-j " << j;
        EXPECT_TRUE(o.output == one.output) << "-j " << j;
    }
}

// Every thread count and code path gives the bytes of one thread, on
// fixtures with mirrors, repeated crossings, many blocks and few particles.
TEST(AdaptiveRuns, SameBytesOnEveryThreadCountAndPath) {
    const std::vector<std::string> adaptive = {"--adaptive", "1e-8"};
    for (const char* name : {"double-slit", "warnings", "bars-two-slit", "few-particles",
                             "every-step", "cadence", "large"}) {
        SCOPED_TRACE(name);
        const std::string input = fixture_text(name);
        std::vector<std::string> one = adaptive;
        one.insert(one.end(), {"-j", "1"});
        const outcome ref = run_fixture(input, one);
        ASSERT_EQ(ref.r.status, 0) << ref.r.err;
        ASSERT_NE(ref.output, "");
        struct variant {
            std::vector<std::string> args;
            std::string env;
        };
        std::vector<variant> variants = {
            {{"-j", "2"}, ""},
            {{"-j", "7"}, ""},
            {{}, ""},
            {{"-j", "3"}, "SLITBEAM_SIMD=scalar"},
            {{"-j", "2"}, "SLITBEAM_SIMD=baseline"},
            {{"-j", "4"}, "SLITBEAM_WRITE_BEHIND=0"},
        };
        // The vector paths below the fastest, where the CPU has them.
        if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma"))
            variants.push_back({{"-j", "5"}, "SLITBEAM_SIMD=avx2"});
        for (const variant& v : variants) {
            std::vector<std::string> args = adaptive;
            args.insert(args.end(), v.args.begin(), v.args.end());
            const outcome o = run_fixture(input, args, {}, v.env);
            SCOPED_TRACE(v.env + (v.args.empty() ? " every core" : " -j " + v.args[1]));
            EXPECT_EQ(o.r.status, ref.r.status);
            EXPECT_EQ(o.r.out, ref.r.out);
            EXPECT_EQ(o.r.err, ref.r.err);
            EXPECT_TRUE(o.output == ref.output) << first_difference(o.output, ref.output);
            EXPECT_EQ(o.outscreen, ref.outscreen);
        }
    }
}

// The adaptive mode keeps the layouts and the snapshot times of the fixed
// one: on a free flight both give the same files except for the rounding of
// the positions (here none at all: the beam flies straight, without bars).
TEST(AdaptiveRuns, FreeFlightWritesWhatTheFixedStepWrites) {
    input_fixture in;
    in.nmax = "40";
    in.tmax = "8.0";
    in.delta_t = "0.1";
    in.nout = "4";
    const outcome fixed = run_fixture(in.text(), {"-q"});
    const outcome adaptive = run_fixture(in.text(), {"-q", "--adaptive", "1e-9"});
    ASSERT_EQ(fixed.r.status, 0);
    ASSERT_EQ(adaptive.r.status, 0) << adaptive.r.err;
    EXPECT_EQ(adaptive.r.out, fixed.r.out);
    EXPECT_TRUE(adaptive.output == fixed.output) << first_difference(adaptive.output, fixed.output);
    EXPECT_EQ(adaptive.outscreen, fixed.outscreen);
}

// A tolerance finer than rounding drives a particle near a bar to the step
// floor: status 3, one line naming the particle, its time, position and step,
// no histogram; the same on every thread count.
TEST(AdaptiveRuns, StepFloorStopsTheRun) {
    const std::string input = fixture_text("double-slit");
    const outcome ref = run_fixture(input, {"-q", "-j", "1", "--adaptive", "1e-30"});
    EXPECT_EQ(ref.r.status, 3);
    const std::vector<std::string> err = lines_of(ref.r.err);
    ASSERT_EQ(err.size(), 1u) << ref.r.err;
    EXPECT_EQ(err[0].rfind("slitbeam: particle ", 0), 0u) << ref.r.err;
    for (const char* part : {" at t = ", ", (x, y) = (", "): its step ", " fell below the floor"})
        EXPECT_NE(err[0].find(part), std::string::npos) << part;
    EXPECT_FALSE(ref.has_outscreen);
    EXPECT_EQ(ref.r.out.find("STOP"), std::string::npos);
    // Far from every bar the line blames the tolerance, not a bar.
    input_fixture far;
    far.q = "0.001";
    far.bars = {"-30.0, 40.0"};
    const outcome free = run_fixture(far.text(), {"-q", "--adaptive", "1e-30"});
    EXPECT_EQ(free.r.status, 3);
    EXPECT_NE(free.r.err.find("finer than double precision can follow here (no bar within 0.01)"),
              std::string::npos)
        << free.r.err;
    // The finest tolerance taken stops there too, at the first step, and the
    // summary counts no step of the grid as run.
    scratch_dir finest;
    finest.write("input.txt", input);
    const run_result at_once = finest.run({"-q", "--adaptive", "1e-100", "--summary", "s.json"});
    EXPECT_EQ(at_once.status, 3) << at_once.err;
    EXPECT_NE(at_once.err.find(" at t = 0, "), std::string::npos) << at_once.err;
    EXPECT_NE(finest.read("s.json").find("\"steps_run\": 0,"), std::string::npos)
        << finest.read("s.json");
    const outcome many = run_fixture(input, {"-q", "-j", "5", "--adaptive", "1e-30"});
    EXPECT_EQ(many.r.status, 3);
    EXPECT_EQ(many.r.err, ref.r.err);
    EXPECT_EQ(many.r.out, ref.r.out);
    EXPECT_TRUE(many.output == ref.output);
}

} // namespace
