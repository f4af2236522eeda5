// The self-check against an answer the program has no part in: each row is a
// small run whose particles the test follows itself - in long double, with
// steps far shorter than any of the run's, the wall sending a particle back
// from either side - and judges right (every particle within 1e-3 of where
// the run put it at every snapshot) or wrong. The verdict must agree on
// every row, under the inverse square and the screened law alike. Beside
// it: the figures of what the fixed step does not see, and the verdict's
// independence of threads, code paths and a resume.
#include "checkpoint_helpers.h"
#include "harness.h"
#include "input_fixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string json_text(const std::string& json, const std::string& key) {
    const std::string k = "\"" + key + "\": \"";
    const std::size_t at = json.find(k);
    if (at == std::string::npos) return {};
    const std::size_t from = at + k.size();
    return json.substr(from, json.find('"', from) - from);
}

// The run as the test's own reference sees it: one slit of half-height h
// (the program's one-slit rule: open for |y| <= 2 ys + y1, the beam in
// |y| < ys + y1 / 2), bars of strength q with the program's hold, their
// force screened over the length L (0: not screened).
struct plane {
    double q = 0;
    std::vector<double> xb, yb;
    double open_half = 0; // the wall is open for |y| <= open_half
    double L = 0;
};

using real = long double;

void field(const plane& p, const real* s, real* d) {
    real ax = 0, ay = 0;
    for (std::size_t k = 0; k < p.xb.size(); ++k) {
        const real dx = s[0] - p.xb[k], dy = s[1] - p.yb[k];
        real r3 = std::pow(dx * dx + dy * dy, 1.5L);
        const real fade = p.L > 0 ? std::exp(-std::hypot(dx, dy) / p.L) : 1.0L;
        if (r3 < 1e-10L) r3 = 1e-10L;
        ax += p.q * dx * fade / r3;
        ay += p.q * dy * fade / r3;
    }
    d[0] = s[2];
    d[1] = s[3];
    d[2] = ax;
    d[3] = ay;
}

// Classical RK4 in long double from time 0 to each of times, with steps of
// at most h and, near a bar, of a thousandth of the time a pass at that
// distance takes (sqrt(r^3 / |q|), r at least the hold's edge); a step
// across x = 0 at a closed height (its straight line through the step's
// ends) is mirrored back. Positions at the given times.
std::vector<std::vector<real>> follow(const plane& p, std::vector<real> s,
                                      const std::vector<double>& times, real h) {
    std::vector<std::vector<real>> out;
    real t = 0;
    for (const double T : times) {
        while (t < T) {
            real step = std::min(h, static_cast<real>(T) - t);
            for (std::size_t k = 0; k < p.xb.size(); ++k) {
                const real r =
                    std::fmax(std::hypot(s[0] - p.xb[k], s[1] - p.yb[k]), std::cbrt(1e-10L));
                step = std::min(step, 1e-3L * std::sqrt(r * r * r / std::fabs(p.q)));
            }
            real k1[4], k2[4], k3[4], k4[4], y[4];
            field(p, s.data(), k1);
            for (int j = 0; j < 4; ++j)
                y[j] = s[j] + 0.5L * step * k1[j];
            field(p, y, k2);
            for (int j = 0; j < 4; ++j)
                y[j] = s[j] + 0.5L * step * k2[j];
            field(p, y, k3);
            for (int j = 0; j < 4; ++j)
                y[j] = s[j] + step * k3[j];
            field(p, y, k4);
            real n[4];
            for (int j = 0; j < 4; ++j)
                n[j] = s[j] + step / 6 * (k1[j] + 2 * k2[j] + 2 * k3[j] + k4[j]);
            if ((s[0] <= 0) != (n[0] <= 0)) {
                const real yc = s[1] + (n[1] - s[1]) * (-s[0] / (n[0] - s[0]));
                if (std::fabs(yc) > p.open_half) {
                    n[0] = -n[0];
                    n[2] = -n[2];
                }
            }
            for (int j = 0; j < 4; ++j)
                s[j] = n[j];
            t += step;
        }
        out.push_back({s[0], s[1]});
    }
    return out;
}

// The particle lines of every snapshot of output.txt: x and y per particle.
std::vector<std::vector<std::pair<double, double>>> snapshots_of(const std::string& text) {
    std::vector<std::vector<std::pair<double, double>>> snaps;
    std::istringstream in(text);
    std::string line;
    bool started = false;
    while (std::getline(in, line)) {
        if (!line.empty() && line[0] == '#') {
            snaps.emplace_back();
            started = true;
            continue;
        }
        if (!started || line.size() < 35) continue;
        snaps.back().emplace_back(std::strtod(line.c_str() + 5, nullptr),
                                  std::strtod(line.c_str() + 20, nullptr));
    }
    return snaps;
}

struct row {
    const char* name;
    double q, xbar, ybar; // one bar (q = 0: none)
    double vx0, vy0, rx0;
    const char* delta_t;
    std::vector<std::string> mode; // {} for the fixed step
    bool right;                    // what the test's reference finds, asserted too
    double L = 0;                  // the screened law's length (0: the inverse square)
};

// One slit (ys = 0.5, y1 = 0: the beam in |y| < 0.5, the wall open for
// |y| <= 1), 11 particles (the middle one on y = 0), to t = 4, four
// snapshots, the screen at x = 2.5.
input_fixture fixture_of(const row& c) {
    input_fixture in;
    in.nslit = "1";
    in.nmax = "11";
    in.tmax = "4.0";
    in.delta_t = c.delta_t;
    in.nout = "4";
    in.ns = "20";
    in.xd = "2.5";
    in.yd = "4.0";
    in.ys = "0.5";
    in.y1 = "0.0";
    in.vx0 = std::to_string(c.vx0);
    in.vy0 = std::to_string(c.vy0);
    in.rx0 = std::to_string(c.rx0);
    in.q = std::to_string(c.q);
    if (c.q != 0) in.bars = {std::to_string(c.xbar) + ", " + std::to_string(c.ybar)};
    return in;
}

TEST(SelfCheck, VerdictAgreesWithAnIndependentReference) {
    // clang-format off
    const std::vector<row> rows = {
        {"free flight, fixed", 0, 0, 0, 1.0, 0.1, -1.0, "0.1", {}, true},
        {"repelling bar aside, adaptive", 0.01, 1.0, 0.9, 1.0, 0.0, -1.0, "0.01", {"--adaptive", "1e-10"}, true},
        {"repelling bar in the beam, fixed 0.1", 0.05, 1.0, 0.05, 1.0, 0.0, -1.0, "0.1", {}, false},
        {"repelling bar in the beam, adaptive", 0.05, 1.0, 0.05, 1.0, 0.0, -1.0, "0.1", {"--adaptive", "1e-10"}, true},
        {"head-on through an attracting bar, fixed", -0.002, 1.0, 0.0, 1.0, 0.0, -1.0, "0.01", {}, false},
        {"head-on through an attracting bar, adaptive", -0.002, 1.0, 0.0, 1.0, 0.0, -1.0, "0.01", {"--adaptive", "1e-10"}, true},
        {"head-on, adaptive and loose", -0.002, 1.0, 0.0, 1.0, 0.0, -1.0, "0.01", {"--adaptive", "1e-3"}, false},
        // Starting beyond the wall and drifting up, the beam comes back to it
        // above the opening: the fixed step lets it through.
        {"back at the wall, fixed", 0, 0, 0, -1.0, 1.7, 0.45, "0.1", {}, false},
        {"back at the wall, adaptive", 0, 0, 0, -1.0, 1.7, 0.45, "0.1", {"--adaptive", "1e-10"}, true},
        // The screened law: its reference follows it too.
        {"screened bar in the beam, fixed 0.1", 0.05, 1.0, 0.05, 1.0, 0.0, -1.0, "0.1", {}, false, 0.3},
        {"screened bar in the beam, fixed 0.001", 0.05, 1.0, 0.05, 1.0, 0.0, -1.0, "0.001", {}, true, 0.3},
        {"screened bar in the beam, adaptive", 0.05, 1.0, 0.05, 1.0, 0.0, -1.0, "0.1", {"--adaptive", "1e-10"}, true, 0.3},
        {"screened head-on, fixed", -0.002, 1.0, 0.0, 1.0, 0.0, -1.0, "0.01", {}, false, 0.3},
        {"screened head-on, adaptive", -0.002, 1.0, 0.0, 1.0, 0.0, -1.0, "0.01", {"--adaptive", "1e-10"}, true, 0.3},
    };
    // clang-format on
    for (const row& c : rows) {
        SCOPED_TRACE(c.name);
        const input_fixture in = fixture_of(c);
        scratch_dir d;
        d.write("input.txt", in.text());
        std::vector<std::string> args = c.mode;
        args.insert(args.end(), {"--summary", "summary.json", "--strict"});
        if (c.L > 0) {
            // The same run from a setup file, the law added to it.
            const run_result printed = d.run({"--print-setup"});
            ASSERT_EQ(printed.status, 0) << printed.err;
            d.write("setup.toml", printed.out +
                                      "\n[bars]\nlaw = \"screened\"\nscreening_length = " +
                                      std::to_string(c.L) + "\n");
            args.insert(args.end(), {"--setup", "setup.toml"});
        }
        const run_result r = d.run(args);
        const std::string json = d.read("summary.json");
        const auto snaps = snapshots_of(d.read("output.txt"));
        ASSERT_EQ(snaps.size(), 5u) << r.err;

        // The test's own answer for the 11 particles.
        plane p;
        p.q = c.q;
        if (c.q != 0) {
            p.xb = {c.xbar};
            p.yb = {c.ybar};
        }
        p.open_half = 1.0;
        p.L = c.L;
        const std::vector<double> times = {1, 2, 3, 4};
        double off = 0;
        for (int i = 1; i <= 11; ++i) {
            const real y0 = 1.0L * i / 12 - 0.5L;
            const auto path = follow(p, {c.rx0, y0, c.vx0, c.vy0}, times, 1e-4L);
            for (std::size_t s = 0; s < times.size(); ++s) {
                const auto& got = snaps[s + 1][static_cast<std::size_t>(i - 1)];
                off = std::fmax(off, static_cast<double>(std::hypot(got.first - path[s][0],
                                                                    got.second - path[s][1])));
            }
        }
        // (The output holds six digits: about 1e-6 here.)
        EXPECT_EQ(off <= 1e-3, c.right) << "the reference finds the run off by " << off;
        EXPECT_EQ(json_text(json, "verdict"), c.right ? "passed" : "failed") << r.err;
        EXPECT_EQ(r.status, c.right ? 0 : 5) << r.err;
        const std::string word =
            c.right ? "slitbeam: self-check: passed: " : "slitbeam: self-check: failed: ";
        EXPECT_NE(r.err.find(word), std::string::npos) << r.err;
        // Its own figure of the distance agrees with the test's.
        const double dev = json_number(json, "largest_deviation");
        if (c.right) {
            EXPECT_LT(dev, 1e-3);
        } else {
            EXPECT_GT(dev, 0.3 * off);
        }
        EXPECT_EQ(json_number(json, "not_replayed"), 0);
        EXPECT_EQ(json_number(json, "reference_failed"), 0);
    }
}

// The fixed step's blind spots: a beam that comes back at the wall above
// the opening passes through it, counted and told with the first particle
// and its time; the adaptive mode mirrors it and has nothing to tell.
TEST(SelfCheck, FixedStepTellsThePassesBackThroughTheWall) {
    row c{"", 0, 0, 0, -1.0, 1.7, 0.45, "0.1", {}, false};
    for (const bool adaptive : {false, true}) {
        SCOPED_TRACE(adaptive ? "adaptive" : "fixed");
        scratch_dir d;
        d.write("input.txt", fixture_of(c).text());
        std::vector<std::string> args = {"--summary", "summary.json"};
        if (adaptive) args.insert(args.end(), {"--adaptive", "1e-10"});
        const run_result r = d.run(args);
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string json = d.read("summary.json");
        // At t = 0.45 (in step 5) the beam reaches x = 0 between y = -0.35
        // and 1.18: the wall is closed above y = 1 for particles 9, 10 and
        // 11 (particle 9 at 1.015).
        EXPECT_EQ(json_number(json, "passed_back"), adaptive ? 0 : 3) << json;
        EXPECT_EQ(json_number(json, "mirrored"), adaptive ? 3 : 0) << json;
        const std::string warning = "slitbeam: warning: the fixed step tests the wall and the "
                                    "screen at the ends of its steps only: 3 particles passed "
                                    "back through a closed part of the wall (the first, "
                                    "particle 9, at t = 0.5)";
        EXPECT_EQ(r.err.find(warning) != std::string::npos, !adaptive) << r.err;
        if (!adaptive) {
            EXPECT_NE(r.err.find("--adaptive TOL follows the wall"), std::string::npos);
            EXPECT_EQ(json_number(json, "first_back_particle"), 9);
        }
    }
}

// The mirror's energy change is its own figure: a beam slanting onto the
// closed wall beside an attracting bar is mirrored at the end of the step,
// where the potential differs from the crossing's; the energy check excuses
// it and the summary tells it.
TEST(SelfCheck, MirrorEnergyChangeIsAFigureOfItsOwn) {
    input_fixture in;
    in.nslit = "2";
    in.nmax = "8";
    in.tmax = "2.0";
    in.delta_t = "0.05";
    in.nout = "2";
    in.ys = "0.2";
    in.y1 = "1.0";  // openings 0.5 <= |y| <= 0.7
    in.vy0 = "0.6"; // at the wall the beam is 0.3 higher: the upper half hits it
    in.q = "-0.01";
    in.rx0 = "-0.5";
    in.bars = {"0.03, 0.9"};
    scratch_dir d;
    d.write("input.txt", in.text());
    const run_result r = d.run({"--summary", "summary.json"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string json = d.read("summary.json");
    const double change = json_number(json, "mirror_energy_change");
    EXPECT_GT(json_number(json, "mirrored"), 0) << json;
    EXPECT_GT(change, 0) << json;
    // The fixed step's mirror at x -> -x moves the particle in the bar's
    // field: the figure is the potential's change over the energy, which
    // the adaptive mode (mirroring on the wall itself) does not make.
    scratch_dir e;
    e.write("input.txt", in.text());
    ASSERT_EQ(e.run({"--summary", "summary.json", "--adaptive", "1e-10"}).status, 0);
    EXPECT_EQ(json_number(e.read("summary.json"), "mirror_energy_change"), 0);
}

// A particle held in the well of a strongly attracting bar circles it at a
// period far below any step: the run's fixed step is over in a moment, the
// reference would take some 10^7 steps per time unit. Its steps are bounded
// (a hundred times the run's, at least 10^5): beyond, the reference gives
// the particle up and the run cannot vouch for it. A stop asked while the
// sample flies (here at the end's checkpoint, which the flights go beside)
// ends the flights at once: the check is off and says why.
TEST(SelfCheck, TheReferenceIsBoundedInStepsAndHeedsAStop) {
    input_fixture in;
    in.nmax = "1";
    in.nslit = "1";
    in.nout = "1";
    in.ys = "0.0";
    in.q = "-1e6";
    in.rx0 = "-2.0";
    in.bars = {"-2.0, 1e-6"}; // inside the hold about the start: held
    struct row {
        const char* what;
        const char* tmax;
        std::string shim;
        const char* line;
        const char* verdict;
    } rows[] = {
        {"bounded", "0.04", "",
         "the reference could not fly 1 of them (1 needed more steps than it may take", "failed"},
        {"stopped", "100.0", shim_env("1:2:a"),
         "slitbeam: self-check: off (a stop came while it flew its sample)", "off"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        in.tmax = r.tmax;
        in.delta_t = "0.001";
        scratch_dir d;
        d.write("input.txt", in.text());
        const run_result res =
            d.run({"--checkpoint-every", "0", "--summary", "summary.json"}, r.shim);
        ASSERT_EQ(res.status, 0) << res.err;
        EXPECT_NE(res.err.find(r.line), std::string::npos) << res.err;
        EXPECT_EQ(json_text(d.read("summary.json"), "verdict"), r.verdict);
    }
}

// The verdict and its figures do not depend on the threads, the code path
// of the force law, or a stop and resume.
TEST(SelfCheck, SameFiguresOnEveryThreadCountAndPath) {
    input_fixture in;
    in.nmax = "400";
    in.tmax = "6.0";
    in.delta_t = "0.01";
    in.nout = "3";
    in.ns = "30";
    in.ys = "0.5";
    in.y1 = "1.0";
    in.q = "0.002";
    in.rx0 = "-1.0";
    in.bars = {"0.05, -1.0", "0.05, -0.5", "0.05, 0.5", "0.05, 1.0"};
    for (const std::vector<std::string>& mode :
         {std::vector<std::string>{}, std::vector<std::string>{"--adaptive", "1e-8"}}) {
        std::string first;
        for (const char* path : {"auto", "scalar", "baseline"})
            for (const char* j : {"1", "4"}) {
                SCOPED_TRACE(std::string(path) + " -j " + j);
                scratch_dir d;
                d.write("input.txt", in.text());
                std::vector<std::string> args = mode;
                args.insert(args.end(), {"-j", j, "--summary", "summary.json"});
                const run_result r = d.run(args, std::string("SLITBEAM_SIMD=") + path + ";");
                ASSERT_EQ(r.status, 0) << r.err;
                const std::string json = d.read("summary.json");
                const std::size_t a = json.find("\"blind_spots\""), b = json.find("\"geometry\"");
                ASSERT_NE(a, std::string::npos);
                const std::string figures = json.substr(a, b - a);
                if (first.empty()) first = figures;
                EXPECT_EQ(figures, first);
            }
        EXPECT_NE(first.find("\"sample\": 64"), std::string::npos) << first;
    }
}

} // namespace
