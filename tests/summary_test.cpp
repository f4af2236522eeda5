// The end-of-run summary on standard error and in --summary FILE: what became
// of the particles, and the energy check with its hint.
#include "harness.h"
#include "input_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

struct summarized {
    run_result r;
    std::string json, outscreen;
};

summarized run_with_summary(const input_fixture& in, std::vector<std::string> args = {}) {
    scratch_dir d;
    d.write("input.txt", in.text());
    args.insert(args.end(), {"--summary", "summary.json"});
    summarized s;
    s.r = d.run(args);
    s.json = d.read("summary.json");
    s.outscreen = d.read("outscreen.txt");
    return s;
}

// Without bars nothing changes a particle's speed: the drift is exactly 0,
// and a screen wide enough counts every particle once.
TEST(Summary, FreeFlightCountsEveryParticleAndKeepsItsEnergy) {
    input_fixture in;
    in.nslit = "1";
    in.nmax = "10";
    in.tmax = "8.0";
    in.delta_t = "0.1";
    in.nout = "4";
    const summarized s = run_with_summary(in);
    ASSERT_EQ(s.r.status, 0) << s.r.err;
    EXPECT_EQ(
        s.json.rfind("{\"title\": \"test run\", \"nmax\": 10, \"itmax\": 80, \"steps_run\": 80, "
                     "\"exit_status\": 0, \"counted\": 10, \"outside\": 0, ",
                     0),
        0u)
        << s.json;
    EXPECT_EQ(json_number(s.json, "never_reached"), 0);
    EXPECT_EQ(json_number(s.json, "screen_counts"), 10);
    EXPECT_EQ(json_number(s.json, "max_energy_drift"), 0);
    EXPECT_EQ(json_number(s.json, "energy_over_tolerance"), 0);
    const std::string head =
        "slitbeam: summary: 10 particles: 10 counted on the screen, 0 crossed "
        "outside it, 0 never reached it; 0 sent back at the wall; 10 counts, "
        "0 screen warnings\n"
        "slitbeam: energy: largest relative drift 0, 0 particles beyond 0.001\n"
        "slitbeam: steps: fixed, delta_t 0.1: 3200 force evaluations\n";
    EXPECT_EQ(s.r.err.substr(0, head.size()), head);
    // Then the self-check, passed: the whole beam checked, every crossing in
    // its bin.
    const std::string check = s.r.err.substr(std::min(head.size(), s.r.err.size()));
    EXPECT_EQ(check.rfind("slitbeam: self-check: passed: all 10 particles flown again", 0), 0u)
        << check;
    EXPECT_NE(check.find("; 0 of 10 crossings in another bin; at most 0% of the counts"),
              std::string::npos)
        << check;
    EXPECT_EQ(std::count(check.begin(), check.end(), '\n'), 1) << check;
    EXPECT_LT(json_number(s.json, "largest_deviation"), 1e-12);
    EXPECT_EQ(json_number(s.json, "force_evaluations"), 3200);
    // -q keeps standard error empty; the file is written all the same.
    const summarized q = run_with_summary(in, {"-q"});
    EXPECT_EQ(q.r.err, "");
    // Every run has an identity of its own, given last; the rest is the same.
    auto figures = [](const std::string& json) {
        const std::size_t at = json.rfind(", \"run\": \"");
        EXPECT_NE(at, std::string::npos) << json;
        EXPECT_EQ(json.size() - at, std::string(", \"run\": \"\"}\n").size() + 16) << json;
        return json.substr(0, at);
    };
    EXPECT_NE(q.json, s.json);
    EXPECT_EQ(figures(q.json), figures(s.json));
}

// The geometry the run had, after the figures and before the run's
// identity: the openings as the wall tests them.
TEST(Summary, GeometryOfTheRunFollowsTheFigures) {
    struct {
        const char *nslit, *ys, *y1, *xd, *yd, *ns;
        const char* geometry;
    } cases[] = {
        {"2", "1.0", "2.0", "5.0", "10.0", "10",
         "{\"wall_x\": 0, \"openings\": [[-2, -1], [1, 2]], \"screen_x\": 5, "
         "\"screen_height\": 10, \"bins\": 10}"},
        {"1", "0.5", "0.25", "4.5", "-3.0", "7",
         "{\"wall_x\": 0, \"openings\": [[-1.25, 1.25]], \"screen_x\": 4.5, "
         "\"screen_height\": -3, \"bins\": 7}"},
        // Two slits that overlap across y = 0 are one opening.
        {"2", "3.0", "-2.0", "5.0", "10.0", "10",
         "{\"wall_x\": 0, \"openings\": [[-2, 2]], \"screen_x\": 5, "
         "\"screen_height\": 10, \"bins\": 10}"},
    };
    for (const auto& c : cases) {
        input_fixture in;
        in.nslit = c.nslit;
        in.ys = c.ys;
        in.y1 = c.y1;
        in.xd = c.xd;
        in.yd = c.yd;
        in.ns = c.ns;
        const summarized s = run_with_summary(in, {"-q"});
        ASSERT_EQ(s.r.status, 0) << s.r.err;
        const std::string key = ", \"geometry\": " + std::string(c.geometry) + ", \"run\": \"";
        EXPECT_NE(s.json.find(key), std::string::npos) << s.json;
        EXPECT_LT(s.json.find("\"smallest_step_particle\": "), s.json.find(key)) << s.json;
    }
}

// Every particle falls into one of the three kinds; the counts and the
// warnings match what the run wrote.
TEST(Summary, KindsOfParticlesAddUpToTheBeam) {
    input_fixture in;
    in.nmax = "40"; // two slits, openings 1 <= |y| <= 3
    in.vy0 = "0.6"; // drifts up: some reach the wall beside an opening
    in.tmax = "7.0";
    in.delta_t = "0.05";
    in.nout = "2";
    in.xd = "5.0";
    in.yd = "6.0"; // the screen spans |y| < 3: the upper ones cross outside
    in.rx0 = "-1.0";
    const summarized s = run_with_summary(in);
    ASSERT_EQ(s.r.status, 0) << s.r.err;
    const double counted = json_number(s.json, "counted"), outside = json_number(s.json, "outside"),
                 never = json_number(s.json, "never_reached"),
                 mirrored = json_number(s.json, "mirrored");
    EXPECT_EQ(counted + outside + never, 40);
    EXPECT_GT(counted, 0);
    EXPECT_GT(outside, 0);
    EXPECT_GT(never, 0); // the mirrored ones fly back
    EXPECT_GT(mirrored, 0);
    EXPECT_EQ(json_number(s.json, "screen_warnings"),
              count_lines(s.r.out, " *** Warning: screen index = "));
    // The screen warnings said in words on standard error, right after the
    // summary line (the free flight above has none, and no such line).
    const std::string words =
        "\nslitbeam: screen warnings: the " +
        std::to_string(static_cast<int>(json_number(s.json, "screen_warnings"))) +
        " lines '*** Warning: screen index = k' on standard output are crossings of the screen "
        "line outside its height, not counted: k is the bin it would have had (1 to ns lie on "
        "the screen, k < 1 below it, k > ns above it)\nslitbeam: energy: ";
    EXPECT_NE(s.r.err.find(words), std::string::npos) << s.r.err;
    double sum = 0;
    for (std::size_t p = 0; p + 30 <= s.outscreen.size(); p += 31)
        sum += std::strtod(s.outscreen.substr(p + 15, 15).c_str(), nullptr);
    EXPECT_EQ(json_number(s.json, "screen_counts"), sum);
}

// A mirror at the wall changes a particle's potential by design: with a bar
// beside the wall and a short step, the mirrored particles keep their energy.
TEST(Summary, MirrorsAreNotDrift) {
    input_fixture in;
    in.nslit = "2";
    in.nmax = "20";
    in.vy0 = "0.9";
    in.tmax = "6.0";
    in.delta_t = "0.001";
    in.nout = "3";
    in.q = "0.05";
    in.bars = {"0.3, 0.0"};
    const summarized s = run_with_summary(in);
    ASSERT_EQ(s.r.status, 0) << s.r.err;
    EXPECT_GT(json_number(s.json, "mirrored"), 0);
    EXPECT_LT(json_number(s.json, "max_energy_drift"), 1e-6) << s.json;
    EXPECT_EQ(json_number(s.json, "energy_over_tolerance"), 0);
    EXPECT_EQ(s.r.err.find("slitbeam: warning:"), std::string::npos) << s.r.err;
}

// A diverging particle: one line naming it, its step, time and variable, the
// summary, and the stop text last; the summary file says how far it came.
TEST(Summary, DivergenceNamesTheParticleAndItsVariable) {
    scratch_dir d;
    d.write("input.txt", fixture_text("diverging"));
    const run_result r = d.run({"--summary", "s.json"});
    ASSERT_EQ(r.status, 3) << r.err;
    EXPECT_EQ(r.err.rfind("slitbeam: particle 12 diverged in step 21 (t = 21): vy = ", 0), 0u)
        << r.err;
    EXPECT_NE(r.err.find("try delta_t = "), std::string::npos);
    EXPECT_TRUE(ends_with(r.err, "STOP ****** Divegence of variables!\n")) << r.err;
    const std::string json = d.read("s.json");
    EXPECT_EQ(json_number(json, "exit_status"), 3);
    EXPECT_EQ(json_number(json, "steps_run"), 20);
}

TEST(Summary, UnwritableSummaryFileIsAFileError) {
    input_fixture in;
    scratch_dir d;
    d.write("input.txt", in.text());
    const run_result r = d.run({"-q", "--summary", "no/such/dir/s.json"});
    EXPECT_EQ(r.status, 2);
    // Found before the run starts: nothing is written.
    EXPECT_EQ(r.err, "slitbeam: cannot create no/such/dir/s.json: No such file or directory\n");
    EXPECT_FALSE(d.exists("output.txt"));
}

// One attracting bar and a coarse step: the particles that pass close to it
// change their energy, the run says so with a step to try, and that step
// keeps the energy within the tolerance.
TEST(Summary, AttractingBarWarnsWithAHintThatWorks) {
    input_fixture in;
    in.title = "one attracting bar";
    in.nslit = "1";
    in.nmax = "10"; // the closest pass 0.045 from the bar's line
    in.tmax = "8.0";
    in.delta_t = "0.01";
    in.nout = "2";
    in.ys = "0.5";
    in.y1 = "0.0";
    in.xd = "6.0";
    in.q = "-0.5";
    in.rx0 = "-2.0";
    in.bars = {"0.5, 0.0"};
    const summarized coarse = run_with_summary(in, {"-j", "0"});
    ASSERT_EQ(coarse.r.status, 0) << coarse.r.err;
    EXPECT_GT(json_number(coarse.json, "energy_over_tolerance"), 0);
    EXPECT_GT(json_number(coarse.json, "max_energy_drift"), 1e-3);
    const std::string mark = "slitbeam: warning: ";
    const std::size_t w = coarse.r.err.find(mark);
    ASSERT_NE(w, std::string::npos) << coarse.r.err;
    const std::string hint = "try delta_t = ";
    const std::size_t h = coarse.r.err.find(hint, w);
    ASSERT_NE(h, std::string::npos) << coarse.r.err;
    const double step = std::strtod(coarse.r.err.c_str() + h + hint.size(), nullptr);
    ASSERT_GT(step, 0);
    ASSERT_LT(step, 0.01);

    in.delta_t = coarse.r.err.substr(h + hint.size(),
                                     coarse.r.err.find(' ', h + hint.size()) - h - hint.size());
    const summarized fine = run_with_summary(in, {"-j", "0"});
    ASSERT_EQ(fine.r.status, 0) << fine.r.err;
    EXPECT_EQ(json_number(fine.json, "energy_over_tolerance"), 0) << fine.json;
    EXPECT_LT(json_number(fine.json, "max_energy_drift"), 1e-3);
    EXPECT_EQ(fine.r.err.find(" particles changed their energy "), std::string::npos) << fine.r.err;
}

// --strict: a complete run that fails the energy check ends with status 5,
// its files as without the option; a run that passes, or is stopped, keeps
// its status.
TEST(Summary, StrictMakesAFailedEnergyCheckStatus5) {
    input_fixture in; // a weak repelling bar: drift 0.0035 at 0.2, 5e-5 at 0.05
    in.nslit = "1";
    in.nmax = "10";
    in.tmax = "8.0";
    in.nout = "2";
    in.ys = "0.5";
    in.y1 = "0.0";
    in.xd = "6.0";
    in.q = "0.05";
    in.rx0 = "-2.0";
    in.bars = {"0.5, 0.0"};
    struct {
        const char* delta_t;
        std::vector<std::string> args;
        int status;
    } cases[] = {
        {"0.2", {}, 0},           // fails the check: a warning only
        {"0.2", {"--strict"}, 5}, // fails the check
        {"0.2", {"--strict", "-q"}, 5},
        // Within a wider tolerance: the energy check passes, and so does a
        // self-check at a wider accuracy; at the default accuracy the
        // self-check fails.
        {"0.2", {"--strict", "--energy-tolerance", "0.01", "--accuracy", "0.1"}, 0},
        {"0.2", {"--strict", "--energy-tolerance", "0.01"}, 5},
        {"0.2", {"--strict", "--energy-tolerance", "0.01", "--check-sample", "0"}, 0},
        {"0.002", {"--strict"}, 0}, // passes both
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.delta_t) + (c.args.empty() ? "" : " " + c.args.back()));
        in.delta_t = c.delta_t;
        const summarized plain = run_with_summary(in);
        const summarized s = run_with_summary(in, c.args);
        EXPECT_EQ(s.r.status, c.status) << s.r.err;
        EXPECT_EQ(json_number(s.json, "exit_status"), c.status);
        EXPECT_EQ(s.r.out, plain.r.out);
        EXPECT_EQ(s.outscreen, plain.outscreen);
        EXPECT_FALSE(s.outscreen.empty());
    }
    // A stopped run keeps status 3.
    scratch_dir d;
    d.write("input.txt", fixture_text("diverging"));
    EXPECT_EQ(d.run({"--strict", "-q"}).status, 3);
}

// The examples at their own step fail the energy check; the hinted step
// passes it and lies within a factor 2 below the largest step found to pass.
TEST(Summary, HintOfTheExamplesPassesWithinTwiceTheLargestStep) {
    struct {
        const char* example;
        double largest;
    } cases[] = {{"double-slit", 0.0034}, {"single-slit", 0.0032}, {"grating", 0.0032}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.example);
        const std::string text =
            read_file(std::string(source_dir()) + "/examples/" + c.example + "/input.txt");
        ASSERT_FALSE(text.empty());
        const run_result r = run_input(text, {"-j", "4"});
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string mark = "try delta_t = ";
        const std::size_t at = r.err.find(mark);
        ASSERT_NE(at, std::string::npos) << r.err;
        const std::string hint =
            r.err.substr(at + mark.size(), r.err.find(' ', at + mark.size()) - at - mark.size());
        const double h = std::strtod(hint.c_str(), nullptr);
        EXPECT_LE(h, c.largest);
        EXPECT_GE(h, c.largest / 2);
        // The same file with the hinted step.
        const std::size_t line = text.find('\n', text.find('\n') + 1) + 1; // group 3
        std::string fine = text;
        fine.replace(line, fine.find(' ', fine.find(',', line) + 2) - line, "16.0, " + hint);
        const run_result f = run_input(fine, {"-j", "4"});
        ASSERT_EQ(f.status, 0) << f.err;
        EXPECT_NE(f.err.find("0 particles beyond 0.001"), std::string::npos) << f.err;
        EXPECT_EQ(f.err.find(" particles changed their energy "), std::string::npos) << f.err;
    }
}

// A particle aimed straight at an attracting bar goes through the hold of the
// force, where the force is linear. Its energy is checked against the
// potential of that force: the fixed step, which jumps across the hold, is
// caught gaining energy, and the adaptive step, which follows the particle
// through it, keeps it. (The force bends at the edge of the hold, where the
// error estimate of a step across the edge is poor: a head-on pass needs a
// finer tolerance than a smooth orbit, here 1e-12.)
TEST(Summary, ParticleThroughTheHoldIsChecked) {
    input_fixture in;
    in.nslit = "1";
    in.nmax = "1"; // at y = 0, on the bar's line
    in.tmax = "6.0";
    in.delta_t = "0.001";
    in.nout = "2";
    in.q = "-0.5";
    in.rx0 = "-2.0";
    in.bars = {"0.5, 0.0"};
    const summarized fixed = run_with_summary(in);
    ASSERT_EQ(fixed.r.status, 0) << fixed.r.err;
    EXPECT_EQ(json_number(fixed.json, "energy_over_tolerance"), 1) << fixed.json;
    EXPECT_GT(json_number(fixed.json, "max_energy_drift"), 1.0);
    EXPECT_EQ(fixed.json.find("near_bar"), std::string::npos);
    const summarized adaptive = run_with_summary(in, {"--adaptive", "1e-12"});
    ASSERT_EQ(adaptive.r.status, 0) << adaptive.r.err;
    EXPECT_EQ(json_number(adaptive.json, "energy_over_tolerance"), 0) << adaptive.json;
    EXPECT_LT(json_number(adaptive.json, "max_energy_drift"), 1e-4);
    // Its energy 0.25 gives it speed 0.71 far from the bar: from x = -2 it
    // cannot reach the screen at x = 12 by t = 6.
    EXPECT_EQ(json_number(adaptive.json, "never_reached"), 1);
}

} // namespace
