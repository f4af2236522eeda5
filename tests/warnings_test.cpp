// Warnings about input.txt on standard error: typo-like rests of lines, bar
// lines beyond nbar, a beam that cannot get through. They never change
// standard output, the result files or the exit status.
#include "fixture_cases.h"
#include "harness.h"
#include "input_fixture.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

namespace {

// Crossings counted into the histogram: the sum of the second column.
double counted(const std::string& outscreen) {
    std::istringstream in(outscreen);
    double pos = 0, n = 0, sum = 0;
    while (in >> pos >> n)
        sum += n;
    return sum;
}

TEST(InputWarnings, TypoLikeRestsWarnAndChangeNothingElse) {
    struct typo_case {
        const char* label;
        input_fixture typo, clean;
        std::string extra;   // lines appended to the typo file
        const char* warning; // start of the one line on standard error
    };
    std::vector<typo_case> cases;
    auto add = [&](const char* label, auto change, const char* warning, std::string extra = "") {
        typo_case c{label, {}, {}, std::move(extra), warning};
        change(c.typo, c.clean);
        cases.push_back(c);
    };
    add(
        "digit groups",
        [](input_fixture& t, input_fixture& c) {
            t.nmax = "200,000   nmax";
            c.nmax = "200   nmax";
        },
        "slitbeam: warning: input.txt:2: ',000' after nmax is ignored (nmax is read as 200): "
        "digit-group separators are not allowed\n");
    add(
        "decimal comma, one-value group",
        [](input_fixture& t, input_fixture& c) {
            t.yrange = "0,5";
            c.yrange = "0";
        },
        "slitbeam: warning: input.txt:9: ',5' after yrange is ignored (yrange is read as 0): a "
        "decimal comma");
    add(
        "decimal comma, last value of a group",
        [](input_fixture& t, input_fixture& c) {
            t.vy0 = "0,5";
            c.vy0 = "0";
        },
        "slitbeam: warning: input.txt:5: ',5' after vy0 is ignored");
    add(
        "an extra value",
        [](input_fixture& t, input_fixture& c) {
            t.yd = "10.0, 2.0";
            c.yd = "10.0";
        },
        "slitbeam: warning: input.txt:6: '2.0' after yd is ignored (yd is read as 10.0): the "
        "group holds 2 values (xd, yd)");
    add(
        "an extra value on a bar line",
        [](input_fixture& t, input_fixture& c) {
            t.bars = {"0.5, 1.0, 2.0"};
            c.bars = {"0.5, 1.0"};
            t.q = c.q = "0.001"; // bars that push (q = 0 has a warning of its own)
        },
        "slitbeam: warning: input.txt:11: '2.0' after ybar(1) is ignored");
    add(
        "a bar line beyond nbar",
        [](input_fixture& t, input_fixture& c) {
            t.bars = c.bars = {"8, 8"};
            t.q = c.q = "0.001";
        },
        "slitbeam: warning: input.txt:12: 1 more bar line follows; nbar is 1", "9, 9\n");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        outcome clean = run_fixture(c.clean.text(), {});
        ASSERT_EQ(clean.r.status, 0) << clean.r.err;
        EXPECT_EQ(without_summary(clean.r.err), "");
        outcome typo = run_fixture(c.typo.text() + c.extra, {});
        EXPECT_EQ(typo.r.status, 0);
        const std::string warned = without_summary(typo.r.err);
        EXPECT_EQ(warned.rfind(c.warning, 0), 0u) << warned;
        EXPECT_EQ(warned.find('\n'), warned.size() - 1) << "one line: " << warned;
        EXPECT_EQ(typo.r.out, clean.r.out);
        EXPECT_EQ(typo.output, clean.output);
        EXPECT_EQ(typo.outscreen, clean.outscreen);
        for (const char* q : {"-q", "--quiet"}) {
            outcome quiet = run_fixture(c.typo.text() + c.extra, {q});
            EXPECT_EQ(quiet.r.status, 0);
            EXPECT_EQ(quiet.r.err, "") << q;
            EXPECT_EQ(quiet.r.out, clean.r.out) << q;
            EXPECT_EQ(quiet.outscreen, clean.outscreen) << q;
        }
        // The plotting tools' reading prints the values only.
        scratch_dir g, h;
        g.write("input.txt", c.typo.text() + c.extra);
        h.write("input.txt", c.clean.text());
        run_result gt = g.run({"--gnuplot"}), gc = h.run({"--gnuplot"});
        EXPECT_EQ(gt.status, 0);
        EXPECT_EQ(gt.err, "");
        EXPECT_EQ(gt.out, gc.out);
    }
}

TEST(InputWarnings, NoneForTheExamplesAndFixtures) {
    namespace fs = std::filesystem;
    const fs::path src = source_dir();
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(src / "examples"))
        if (fs::exists(e.path() / "input.txt")) files.push_back(e.path() / "input.txt");
    ASSERT_FALSE(files.empty());
    const std::size_t examples = files.size();
    for (const auto& e : fs::directory_iterator(src / "tests" / "fixtures"))
        if (e.path().extension() == ".txt") files.push_back(e.path());
    ASSERT_GT(files.size(), examples);
    // The two fixtures that simulate nothing say so at the start, and only that.
    const std::vector<std::pair<std::string, std::string>> nothing = {
        {"no-particles.txt", "slitbeam: warning: input.txt: nmax = 0 (two slits take an even "
                             "number of particles): the beam has no particle, so nothing will be "
                             "simulated; the snapshots hold no particle and the histogram stays "
                             "empty\n"},
        {"no-steps.txt", "slitbeam: warning: input.txt: itmax = 0 (tmax = 0, delta_t = 0.1): tmax "
                         "/ delta_t makes no whole step, so nothing will be simulated; output.txt "
                         "holds snapshot 0 only\n"}};
    for (const auto& f : files) {
        SCOPED_TRACE(f.string());
        outcome o = run_fixture(read_file(f.string()), {"-j", "4"});
        std::string start;
        for (const auto& [name, text] : nothing)
            if (f.filename() == name) start = text;
        if (!start.empty()) {
            EXPECT_EQ(without_summary(o.r.err), start);
            continue;
        }
        EXPECT_EQ(without_summary(o.r.err).find("warning"), std::string::npos)
            << without_summary(o.r.err);
        // Only a stopped run writes on standard error: its STOP line.
        if (o.r.status != 3) {
            EXPECT_EQ(without_summary(o.r.err), "");
        } else {
            EXPECT_TRUE(ends_with(o.r.err, "STOP ****** Divegence of variables!\n")) << o.r.err;
        }
    }
}

TEST(BeamWarnings, OnlyWhereNothingIsCounted) {
    // A two-slit beam of 4 particles for 100 steps of 0.1 towards the screen
    // at xd = 5, changed one way at a time; each warning that says nothing
    // is counted must hold, and a run without one must count.
    struct beam_case {
        const char* label;
        input_fixture in;
        const char* warning; // start of the warning after the prefix; "" for none
        bool counts;         // whether crossings are counted
    };
    input_fixture base;
    base.tmax = "10.0";
    base.nout = "1";
    std::vector<beam_case> cases;
    auto add = [&](const char* label, auto change, const char* warning, bool counts) {
        beam_case c{label, base, warning, counts};
        change(c.in);
        cases.push_back(c);
    };
    add(
        "clear", [](input_fixture&) {}, "", true);
    add(
        "vx0 0, no bars", [](input_fixture& in) { in.vx0 = "0.0"; }, "vx0 = 0 with no force",
        false);
    add(
        "vx0 < 0, a bar pushes the beam forward",
        [](input_fixture& in) {
            in.nslit = "1";
            in.y1 = "0.0";
            in.vx0 = "-0.5";
            in.q = "2.0";
            in.bars = {"-1.5, 0.0"};
        },
        "", true);
    add(
        "two slits, ys < 0", [](input_fixture& in) { in.ys = "-0.1"; },
        "the wall at x = 0 has no opening", false);
    // The beam starts at |y| = y1/2, the edge that still lets it through.
    add(
        "two slits, ys 0", [](input_fixture& in) { in.ys = "0.0"; }, "", true);
    add(
        "two slits, ys lost in rounding", [](input_fixture& in) { in.ys = "-1e-17"; }, "", true);
    add(
        "one slit, ys < 0 but open",
        [](input_fixture& in) {
            in.nslit = "1";
            in.ys = "-0.5";
        },
        "", true);
    add(
        "one slit, open at y = 0 only",
        [](input_fixture& in) {
            in.nslit = "1";
            in.ys = "-1.0";
        },
        "", true);
    add(
        "one slit, closed",
        [](input_fixture& in) {
            in.nslit = "1";
            in.ys = "-1.5";
        },
        "the wall at x = 0 has no opening", false);
    add(
        "rx0 0", [](input_fixture& in) { in.rx0 = "0.0"; }, "", true);
    add(
        "rx0 > 0", [](input_fixture& in) { in.rx0 = "0.5"; }, "the beam starts beyond the wall",
        true);
    add(
        "xd = rx0", [](input_fixture& in) { in.xd = "-1.0"; }, "", true);
    add(
        "xd < rx0, no force", [](input_fixture& in) { in.xd = "-1.5"; },
        "the screen at xd = -1.5 lies behind", false);
    add(
        "xd < rx0, bars push the beam back",
        [](input_fixture& in) {
            in.xd = "-1.5";
            in.vx0 = "-1.0";
            in.q = "1.0";
            in.bars = {"-3.0, -1.5", "-3.0, 1.5"};
        },
        "the screen at xd = -1.5 lies behind the start of the beam (rx0 = -1): only a particle "
        "that the bars push back",
        true);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        outcome o = run_fixture(c.in.text(), {});
        ASSERT_EQ(o.r.status, 0) << o.r.err;
        if (*c.warning == '\0') {
            EXPECT_EQ(without_summary(o.r.err), "");
        } else {
            EXPECT_EQ(without_summary(o.r.err).rfind(
                          std::string("slitbeam: warning: input.txt: ") + c.warning, 0),
                      0u)
                << o.r.err;
        }
        EXPECT_EQ(counted(o.outscreen) > 0, c.counts) << o.outscreen;
        EXPECT_EQ(o.r.out.find("screen index"), std::string::npos) << o.r.out;
    }
}

// A beam that starts beyond the wall: the warning describes the wall of the
// run's mode (the fixed step's acts only towards +x, the adaptive mode's from
// both sides).
TEST(BeamWarnings, BeyondTheWallDescribesTheWallOfTheMode) {
    input_fixture in;
    in.tmax = "10.0";
    in.nout = "1";
    in.rx0 = "0.5";
    const std::string fixed = "slitbeam: warning: input.txt: the beam starts beyond the wall "
                              "(rx0 = 0.5 > 0): the wall acts only on a step from x <= 0 to x > 0";
    const std::string adaptive =
        "slitbeam: warning: input.txt: the beam starts beyond the wall (rx0 = 0.5 > 0): with "
        "--adaptive the wall acts from both sides, so a particle that comes back to x = 0 passes "
        "through an opening only, and at a closed part is put on the wall and sent back towards "
        "+x\n";
    for (const auto& [args, shown, not_shown] :
         std::vector<std::tuple<std::vector<std::string>, std::string, std::string>>{
             {{}, fixed, "--adaptive the wall"},
             {{"--adaptive", "1e-8"}, adaptive, "acts only on a step"}}) {
        SCOPED_TRACE(shown);
        outcome o = run_fixture(in.text(), args);
        ASSERT_EQ(o.r.status, 0) << o.r.err;
        EXPECT_EQ(o.r.err.rfind(shown, 0), 0u) << o.r.err;
        EXPECT_EQ(o.r.err.find(not_shown), std::string::npos) << o.r.err;
    }
}

TEST(InputWarnings, ByteOrderMarkIsSkipped) {
    input_fixture plain, marked;
    marked.title = "\xEF\xBB\xBF" + plain.title;
    outcome a = run_fixture(plain.text(), {});
    outcome b = run_fixture(marked.text(), {});
    ASSERT_EQ(b.r.status, 0) << b.r.err;
    EXPECT_EQ(without_summary(b.r.err), "");
    EXPECT_EQ(b.r.out.rfind("\n test run   ", 0), 0u) << b.r.out;
    EXPECT_EQ(b.r.out, a.r.out);
    EXPECT_EQ(b.output, a.output);
}

} // namespace
