// The fixtures of tests/fixtures that the thread and process tests run, and
// how one run of them is captured and compared.
#pragma once

#include "harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

struct fixture_case {
    const char* name; // tests/fixtures/<name>.txt
    int status;       // exit status of the run
    int warnings;     // least number of screen warning lines it prints
};

inline const fixture_case cases[] = {
    {"double-slit", 0, 0},
    {"single-slit", 0, 0},
    {"bars-two-slit", 0, 1},       // 101 particles become 100, some mirrored
    {"odd-count", 0, 1},           // 997 particles
    {"few-particles", 0, 1},       // 5 particles, fewer than threads
    {"no-particles", 0, 0},        // nmax 0
    {"no-steps", 0, 0},            // itmax 0
    {"cadence", 0, 0},             // itmax 23, nout -7
    {"every-step", 0, 1},          // nout = itmax
    {"warnings", 0, 90},           // repeated crossings, most outside the screen
    {"large", 0, 9000},            // many blocks of particles, many crossings each
    {"diverging", 3, 11},          // particle 12 of 23 in step 21, 11 later
    {"diverging-one-chunk", 3, 7}, // particle 8 in step 21, 7 later; one chunk
    // particle 6 of 63 in step 21, in the chunk up to a snapshot at which
    // another block's particles would be found drifting
    {"diverging-drift-ahead", 3, 0},
};

struct outcome {
    run_result r;
    std::string output, outscreen;
    bool has_outscreen = false;
};

inline outcome run_fixture(const std::string& input, const std::vector<std::string>& args,
                           const std::vector<std::string>& launcher = {},
                           const std::string& env = "") {
    scratch_dir d;
    d.write("input.txt", input);
    outcome o;
    o.r = launcher.empty() ? d.run(args, env) : d.run_under(launcher, args);
    o.output = d.read("output.txt");
    o.has_outscreen = d.exists("outscreen.txt");
    o.outscreen = d.read("outscreen.txt");
    return o;
}

// Where two files first differ, for a message that does not print megabytes.
inline std::string first_difference(const std::string& a, const std::string& b) {
    const std::size_t n = std::min(a.size(), b.size());
    const std::size_t at = static_cast<std::size_t>(
        std::mismatch(a.begin(), a.begin() + static_cast<long>(n), b.begin()).first - a.begin());
    return "differs from offset " + std::to_string(at) + " (sizes " + std::to_string(a.size()) +
           ", " + std::to_string(b.size()) + ")";
}

inline void PrintTo(const fixture_case& c, std::ostream* os) {
    *os << c.name;
}

inline std::string case_name(const testing::TestParamInfo<fixture_case>& info) {
    std::string s = info.param.name;
    for (char& ch : s)
        if (ch == '-') ch = '_';
    return s;
}

// The reference run shows the fixture's case: its status and warnings are
// checked there, so that a fixture that no longer shows its case fails too.
inline void expect_reference(const fixture_case& c, const outcome& ref) {
    ASSERT_EQ(ref.r.status, c.status) << ref.r.err;
    EXPECT_GE(count_lines(ref.r.out, " *** Warning: screen index = "), c.warnings);
    ASSERT_NE(ref.output, "");
    // Standard error holds the summary (and a divergence's own line), then
    // for a stopped run the stop text last.
    const bool stopped = ends_with(ref.r.err, "STOP ****** Divegence of variables!\n");
    EXPECT_EQ(stopped, c.status == 3) << ref.r.err;
    EXPECT_NE(ref.r.err.find("slitbeam: summary: "), std::string::npos) << ref.r.err;
    EXPECT_EQ(ref.has_outscreen, c.status == 0);
}

// Another run gives the reference's bytes: status, both streams, both files.
inline void expect_same(const outcome& o, const outcome& ref) {
    EXPECT_EQ(o.r.status, ref.r.status);
    EXPECT_EQ(o.r.out, ref.r.out);
    EXPECT_EQ(o.r.err, ref.r.err);
    EXPECT_EQ(o.has_outscreen, ref.has_outscreen);
    EXPECT_TRUE(o.output == ref.output) << "output.txt " << first_difference(o.output, ref.output);
    EXPECT_EQ(o.outscreen, ref.outscreen);
}

// A run of 23 particles in one slit whose particle number `particle` comes
// close to a bar in step `step` - 1 and diverges in step `step`; every
// particle crosses the screen in step 21, twenty of them outside it. Steps
// move x by exactly vx0 = 6 * 2^155, so the particles stand at known places.
inline std::string diverging_at(int step, int particle, int nout) {
    const double vx0 = 2.740315569995443e+47;
    char text[1024];
    std::snprintf(text, sizeof text,
                  "divergence of particle %d in step %d\n"
                  "23\n100.0, 1.0\n1, %d, 4\n%.17g, 0\n2.877331348495215e+48, 0.2\n"
                  "0.0, 1.0, 0.0\n1.8e97, -2.740315569995443e+48\n3.0\n1\n%.17g, %.17g\n",
                  particle, step, nout, vx0, (step - 11) * vx0, 2.0 * particle / 24 - 1 - 0.03);
    return text;
}

struct divergence_case {
    int step, particle, nout;
};
inline const divergence_case divergence_cases[] = {
    {12, 1, 100},  {12, 23, 100}, {21, 5, 1},   {21, 12, 10},
    {21, 23, 100}, {22, 18, 100}, {60, 2, 100},
};
inline void PrintTo(const divergence_case& c, std::ostream* os) {
    *os << "step " << c.step << ", particle " << c.particle;
}
inline std::string divergence_name(const testing::TestParamInfo<divergence_case>& info) {
    return "step" + std::to_string(info.param.step) + "_particle" +
           std::to_string(info.param.particle);
}
