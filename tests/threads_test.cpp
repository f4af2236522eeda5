// The stepping threads change nothing: every fixture in tests/fixtures, run
// with a thread count, gives the same standard output, standard error, exit
// status, output.txt and outscreen.txt, byte for byte, as the run without one.
#include "harness.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <string>
#include <vector>

namespace {

struct fixture_case {
    const char* name; // tests/fixtures/<name>.txt
    int status;       // exit status of the run
    int warnings;     // least number of screen warning lines it prints
};

// The status and the warnings are checked on the run without a thread count,
// so that a fixture that no longer shows its case fails too.
const fixture_case cases[] = {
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
    {"large", 0, 9000},            // several pieces of events and text per thread
    {"diverging", 3, 11},          // particle 12 of 23 in step 21, 11 later
    {"diverging-one-chunk", 3, 7}, // particle 8 in step 21, 7 later; one chunk
};

struct outcome {
    run_result r;
    std::string output, outscreen;
    bool has_outscreen = false;
};

outcome run_fixture(const std::string& input, const std::vector<std::string>& args) {
    scratch_dir d;
    d.write("input.txt", input);
    outcome o;
    o.r = d.run(args);
    o.output = d.read("output.txt");
    o.has_outscreen = d.exists("outscreen.txt");
    o.outscreen = d.read("outscreen.txt");
    return o;
}

int count_lines(const std::string& text, const std::string& start) {
    int n = 0;
    for (std::size_t p = 0; (p = text.find(start, p)) != std::string::npos; p += start.size())
        if (p == 0 || text[p - 1] == '\n') ++n;
    return n;
}

void PrintTo(const fixture_case& c, std::ostream* os) {
    *os << c.name;
}

class Threads : public testing::TestWithParam<fixture_case> {};

TEST_P(Threads, SameBytesAsOneThread) {
    const fixture_case& c = GetParam();
    const std::string input =
        read_file(std::string(source_dir()) + "/tests/fixtures/" + c.name + ".txt");
    ASSERT_FALSE(input.empty()) << "fixture " << c.name << " missing";

    const outcome ref = run_fixture(input, {});
    ASSERT_EQ(ref.r.status, c.status) << ref.r.err;
    EXPECT_GE(count_lines(ref.r.out, " *** Warning: screen index = "), c.warnings);
    ASSERT_NE(ref.output, "");
    if (c.status == 0) {
        EXPECT_EQ(ref.r.err, "");
        EXPECT_TRUE(ref.has_outscreen);
    } else {
        EXPECT_EQ(ref.r.err, "STOP ****** Divegence of variables!\n");
        EXPECT_FALSE(ref.has_outscreen);
    }

    const std::vector<std::vector<std::string>> variants = {
        {"-j", "1"}, {"-j", "2"}, {"-j", "3"}, {"-j", "8"}, {"-j", "0"}, {"--threads=5"}};
    for (const auto& args : variants) {
        std::string how;
        for (const auto& a : args)
            how += a + " ";
        SCOPED_TRACE(how);
        const outcome o = run_fixture(input, args);
        EXPECT_EQ(o.r.status, ref.r.status);
        EXPECT_EQ(o.r.out, ref.r.out);
        EXPECT_EQ(o.r.err, ref.r.err);
        EXPECT_EQ(o.has_outscreen, ref.has_outscreen);
        // Whole files compared with EXPECT_EQ would print megabytes on a
        // difference; the first differing offset says enough.
        EXPECT_TRUE(o.output == ref.output)
            << "output.txt differs from offset "
            << std::mismatch(o.output.begin(),
                             o.output.begin() + std::min(o.output.size(), ref.output.size()),
                             ref.output.begin())
                       .first -
                   o.output.begin()
            << " (sizes " << o.output.size() << ", " << ref.output.size() << ")";
        EXPECT_EQ(o.outscreen, ref.outscreen);
    }
}

std::string case_name(const testing::TestParamInfo<fixture_case>& info) {
    std::string s = info.param.name;
    for (char& ch : s)
        if (ch == '-') ch = '_';
    return s;
}

INSTANTIATE_TEST_SUITE_P(Fixtures, Threads, testing::ValuesIn(cases), case_name);

} // namespace
