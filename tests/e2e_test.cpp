// End-to-end runs of the real binary in fresh working directories.
#include "harness.h"
#include "input_fixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The rows of the last snapshot in output.txt: x, y, vx, vy per particle.
std::vector<std::vector<double>> last_snapshot(const std::string& text) {
    std::vector<std::vector<double>> rows;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line[0] == '#') {
            rows.clear();
            continue;
        }
        if (line.size() != 65) continue;
        std::vector<double> r;
        r.reserve(4);
        for (int j = 0; j < 4; ++j)
            r.push_back(std::stod(line.substr(5 + 15 * j, 15)));
        rows.push_back(r);
    }
    return rows;
}

std::vector<std::string> headers(const std::string& text) {
    std::vector<std::string> h;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        if (!line.empty() && line[0] == '#') h.push_back(line);
    return h;
}

TEST(Run, EchoAndStepCount) {
    input_fixture in;
    in.title = "echo test";
    in.nmax = "7"; // two slits: reduced to 6
    in.tmax = "0.3";
    in.delta_t = "0.1";
    in.nout = "-3";
    in.bars = {"5.0, 5.0"};
    scratch_dir d;
    d.write("input.txt", in.text());
    run_result r = d.run({"-q"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "\n"
                     " echo test" +
                         std::string(71, ' ') +
                         "\n"
                         " nmax          =  6\n"
                         " tmax, delta_t =  0.300000000000000 0.100000000000000\n"
                         " nslit, nout,ns=  2 -3 10\n"
                         " vx0, vy0      =  1.00000000000000 0.00000000000000\n"
                         " xd, yd        =  5.00000000000000 10.0000000000000\n"
                         " xs, ys, y1    =  0.00000000000000 1.00000000000000 2.00000000000000\n"
                         " q, rx0        =  0.00000000000000 -1.00000000000000\n"
                         " yrange        =  3.00000000000000\n"
                         " nbar          =  1\n"
                         "\n"
                         " itmax  3\n");
    std::vector<std::string> h = headers(d.read("output.txt"));
    ASSERT_EQ(h.size(), 4u); // steps 0 to 3, every header carrying the reduced count
    for (const auto& s : h)
        EXPECT_EQ(s.substr(21), "    6");
}

TEST(Run, ZeroStepsWritesBarBlockAndFirstSnapshot) {
    input_fixture in;
    in.nslit = "1";
    in.nmax = "3";
    in.tmax = "0";
    in.bars = {"0.5, -1.5", "2.0, 0.25"};
    scratch_dir d;
    d.write("input.txt", in.text());
    run_result r = d.run();
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(d.read("output.txt"),
              "    1   0.500000E+00  -0.150000E+01\n"
              "    2   0.200000E+01   0.250000E+00\n"
              "\n\n"
              "#    0   0.000000E+00    3\n"
              "    1  -0.100000E+01  -0.100000E+01   0.100000E+01   0.000000E+00\n"
              "    2  -0.100000E+01   0.000000E+00   0.100000E+01   0.000000E+00\n"
              "    3  -0.100000E+01   0.100000E+01   0.100000E+01   0.000000E+00\n"
              "\n\n");
    EXPECT_EQ(d.read("outscreen.txt"), "  -0.500000E+01   0.000000E+00\n"
                                       "  -0.388889E+01   0.000000E+00\n"
                                       "  -0.277778E+01   0.000000E+00\n"
                                       "  -0.166667E+01   0.000000E+00\n"
                                       "  -0.555556E+00   0.000000E+00\n"
                                       "   0.555556E+00   0.000000E+00\n"
                                       "   0.166667E+01   0.000000E+00\n"
                                       "   0.277778E+01   0.000000E+00\n"
                                       "   0.388889E+01   0.000000E+00\n"
                                       "   0.500000E+01   0.000000E+00\n");
}

TEST(Run, BeamSetUp) {
    struct {
        const char* nslit;
        const char* nmax;
        const char* ys;
        const char* y1;
        std::vector<double> y;
    } cases[] = {
        {"1", "3", "1", "2", {-1.0, 0.0, 1.0}},
        {"2", "4", "3", "2", {-3.0, -2.0, 2.0, 3.0}},
        {"2", "2", "1", "2", {-1.5, 1.5}}, // the middle of each opening
        {"2", "5", "3", "2", {-3.0, -2.0, 2.0, 3.0}},
        {"1", "0", "1", "2", {}},
        {"2", "-3", "1", "2", {}}, // a negative odd count stays as it is
    };
    for (const auto& c : cases) {
        input_fixture in;
        in.nslit = c.nslit;
        in.nmax = c.nmax;
        in.ys = c.ys;
        in.y1 = c.y1;
        in.tmax = "0";
        in.rx0 = "-2.5";
        in.vx0 = "0.75";
        in.vy0 = "-0.5";
        scratch_dir d;
        d.write("input.txt", in.text());
        run_result r = d.run();
        ASSERT_EQ(r.status, 0) << r.err;
        auto rows = last_snapshot(d.read("output.txt"));
        ASSERT_EQ(rows.size(), c.y.size()) << c.nslit << " " << c.nmax;
        for (std::size_t i = 0; i < rows.size(); ++i) {
            EXPECT_EQ(rows[i][0], -2.5);
            EXPECT_NEAR(rows[i][1], c.y[i], 1e-12);
            EXPECT_EQ(rows[i][2], 0.75);
            EXPECT_EQ(rows[i][3], -0.5);
        }
        if (std::string(c.nmax) == "-3") {
            EXPECT_NE(r.out.find(" nmax          =  -3\n"), std::string::npos);
        }
    }
}

// Two slits with ys = 3, y1 = 6 (openings 3 <= |y| <= 6) and one particle in
// the middle of each, at y = -4.5 and 4.5. With vx = 3 and steps of 0.5 from
// x = -3 the particles reach x = 0 exactly after two steps and cross the wall
// in the third, at the height y0 + vy reached by then.
TEST(Run, WallMirrorsOutsideTheOpenings) {
    struct {
        const char* vy0;
        bool lower_passes, upper_passes;
    } cases[] = {
        {"-3", false, false}, // yold = -7.5 and 1.5
        {"-1.5", true, true}, // -6 and 3: the outer and inner edges belong to the opening
        {"1.5", true, true},  // -3 and 6
        {"3", false, false},  // -1.5 and 7.5
    };
    for (const auto& c : cases) {
        input_fixture in;
        in.nslit = "2";
        in.nmax = "2";
        in.ys = "3";
        in.y1 = "6";
        in.rx0 = "-3";
        in.vx0 = "3";
        in.vy0 = c.vy0;
        in.tmax = "1.5";
        in.delta_t = "0.5";
        in.nout = "3";
        in.xd = "100";
        scratch_dir d;
        d.write("input.txt", in.text());
        run_result r = d.run();
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string out = d.read("output.txt");
        // After step 2 both stand exactly on the wall line and were not tested:
        // a test there would have written a negative zero.
        EXPECT_NE(out.find("    1   0.000000E+00"), std::string::npos) << out;
        auto rows = last_snapshot(out);
        ASSERT_EQ(rows.size(), 2u);
        EXPECT_EQ(rows[0][0], c.lower_passes ? 1.5 : -1.5) << c.vy0;
        EXPECT_EQ(rows[0][2], c.lower_passes ? 3.0 : -3.0) << c.vy0;
        EXPECT_EQ(rows[1][0], c.upper_passes ? 1.5 : -1.5) << c.vy0;
        EXPECT_EQ(rows[1][2], c.upper_passes ? 3.0 : -3.0) << c.vy0;
    }
}

// One slit: the opening is 2 ys + y1 high on each side, twice the beam.
TEST(Run, OneSlitOpeningIsTwiceTheBeam) {
    struct {
        const char* vy0;
        bool passes;
    } cases[] = {{"6", true}, {"7.5", false}, {"-6", true}, {"-7.5", false}};
    for (const auto& c : cases) {
        input_fixture in;
        in.nslit = "1";
        in.nmax = "1";
        in.ys = "1.5";
        in.y1 = "3";
        in.rx0 = "-3";
        in.vx0 = "3";
        in.vy0 = c.vy0;
        in.tmax = "1.5";
        in.delta_t = "0.5";
        in.nout = "1";
        in.xd = "1"; // a mirrored particle is not counted in the same step
        in.yd = "1000";
        in.ns = "1";
        scratch_dir d;
        d.write("input.txt", in.text());
        ASSERT_EQ(d.run().status, 0);
        auto rows = last_snapshot(d.read("output.txt"));
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0][0], c.passes ? 1.5 : -1.5) << c.vy0;
        EXPECT_EQ(rows[0][2], c.passes ? 3.0 : -3.0) << c.vy0;
        EXPECT_EQ(d.read("outscreen.txt"), c.passes ? "   0.000000E+00   0.100000E+01\n"
                                                    : "   0.000000E+00   0.000000E+00\n");
    }
}

TEST(Run, ScreenCountsAndWarnsInParticleOrder) {
    // One slit, three particles at y = -1, 0, 1 crossing x = 1 in the first
    // step; a screen of height 2 in two bins counts the first two and sends
    // the third (index 3) to a warning.
    input_fixture in;
    in.nslit = "1";
    in.nmax = "3";
    in.ys = "1";
    in.y1 = "2";
    in.rx0 = "0.5";
    in.vx0 = "3";
    in.tmax = "1";
    in.delta_t = "0.5";
    in.nout = "1";
    in.xd = "1";
    in.yd = "2";
    in.ns = "2";
    scratch_dir d;
    d.write("input.txt", in.text());
    run_result r = d.run();
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(" itmax  2\n *** Warning: screen index =  3\n"), std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("Warning", r.out.find("Warning") + 1), std::string::npos);
    EXPECT_EQ(d.read("outscreen.txt"), "  -0.100000E+01   0.100000E+01\n"
                                       "   0.100000E+01   0.100000E+01\n");
}

TEST(Run, SnapshotCadence) {
    struct {
        const char* nout;
        std::vector<int> steps;
    } cases[] = {
        {"5", {0, 2, 4, 6, 8, 10}},
        {"3", {0, 3, 6, 9}},
        {"-5", {0, 2, 4, 6, 8, 10}},
        {"10", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
        {"1", {0, 10}},
    };
    for (const auto& c : cases) {
        input_fixture in;
        in.nmax = "0"; // snapshots without particle lines
        in.tmax = "1.0";
        in.delta_t = "0.1";
        in.nout = c.nout;
        scratch_dir d;
        d.write("input.txt", in.text());
        ASSERT_EQ(d.run().status, 0);
        std::vector<std::string> h = headers(d.read("output.txt"));
        ASSERT_EQ(h.size(), c.steps.size()) << c.nout;
        for (std::size_t i = 0; i < h.size(); ++i) {
            char b[8];
            std::snprintf(b, sizeof b, "#%5d", c.steps[i]);
            EXPECT_EQ(h[i].substr(0, 6), b) << c.nout;
            EXPECT_EQ(h[i].substr(21), "    0");
        }
        EXPECT_EQ(h.back().substr(6, 15),
                  c.steps.back() == 10 ? "   0.100000E+01" : "   0.900000E+00");
    }
}

} // namespace

namespace {

// A particle so fast that its x passes the divergence bound after about a
// hundred steps; a snapshot after every step.
input_fixture runaway() {
    input_fixture in;
    in.nslit = "1";
    in.nmax = "3";
    in.vx0 = "1e98";
    in.tmax = "200";
    in.delta_t = "1";
    in.nout = "200";
    in.xd = "1e300";
    return in;
}

TEST(Stop, DivergenceKeepsSnapshotsAndWritesNoHistogram) {
    scratch_dir d;
    d.write("input.txt", runaway().text());
    run_result r = d.run({"-q"});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err, "STOP ****** Divegence of variables!\n");
    EXPECT_FALSE(d.exists("outscreen.txt"));
    // The report is the last line on standard output: the first particle (all
    // three move alike) at the trial time and state of the evaluation that
    // met the bound.
    const std::string last = r.out.substr(r.out.rfind('\n', r.out.size() - 2) + 1);
    EXPECT_EQ(last.rfind(" t = ", 0), 0u) << last;
    EXPECT_NE(last.find("     y( 1 ) =  1.0"), std::string::npos) << last;
    // Every snapshot before the stop is complete: header, three particle
    // lines, two empty lines, and nothing after the last one.
    const std::string out = d.read("output.txt");
    std::vector<std::string> h = headers(out);
    ASSERT_GT(h.size(), 50u);
    ASSERT_LT(h.size(), 150u);
    const std::size_t tail = out.rfind('#');
    EXPECT_EQ(out.size() - tail, 27 + 3 * 66 + 2u);
    for (std::size_t i = 0; i < h.size(); ++i) {
        char b[32];
        std::snprintf(b, sizeof b, "#%5d", static_cast<int>(i));
        EXPECT_EQ(h[i].substr(0, 6), b);
    }
    for (const auto& row : last_snapshot(out))
        EXPECT_LE(std::fabs(row[0]), 1.0e100);
}

TEST(Stop, DivergenceDuringTheFirstStepStillLeavesSnapshotZero) {
    input_fixture in = runaway();
    in.vx0 = "1e101"; // beyond the bound from the start
    scratch_dir d;
    d.write("input.txt", in.text());
    run_result r = d.run();
    EXPECT_EQ(r.status, 3);
    EXPECT_NE(r.out.find("\n t = 1.00000000000000     y( 3 ) =  1.00000000000000E+101\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(headers(d.read("output.txt")).size(), 1u);
    EXPECT_FALSE(d.exists("outscreen.txt"));
}

} // namespace

namespace {

// The shipped examples: most of the beam reaches the screen, spread over
// several bins, and a repeated run reproduces every byte.
TEST(Examples, ReachTheScreenAndReproduceThemselves) {
    for (const char* name : {"single-slit", "double-slit"}) {
        const std::string input =
            read_file(std::string(source_dir()) + "/examples/" + name + "/input.txt");
        ASSERT_FALSE(input.empty()) << name;
        scratch_dir a, b;
        a.write("input.txt", input);
        b.write("input.txt", input);
        run_result ra = a.run(), rb = b.run();
        ASSERT_EQ(ra.status, 0) << name << ra.err;
        EXPECT_EQ(ra.out, rb.out) << name;
        EXPECT_EQ(a.read("output.txt"), b.read("output.txt")) << name;
        const std::string hist = a.read("outscreen.txt");
        EXPECT_EQ(hist, b.read("outscreen.txt")) << name;
        double total = 0, largest = 0;
        std::istringstream in(hist);
        std::string line;
        while (std::getline(in, line)) {
            ASSERT_EQ(line.size(), 30u);
            const double c = std::stod(line.substr(15));
            total += c;
            largest = std::max(largest, c);
        }
        EXPECT_GT(total, 0.8 * 2000) << name;
        EXPECT_LT(largest, 0.5 * total) << name;
    }
}

} // namespace

namespace {

// A particle bouncing on the axis between two repulsive bars crosses the
// wall and the screen again and again; every crossing towards +x counts.
TEST(Run, ParticlesAreCountedOnEveryCrossing) {
    input_fixture in;
    in.nslit = "1";
    in.nmax = "1";
    in.ys = "1";
    in.y1 = "1";
    in.rx0 = "-1";
    in.vx0 = "1";
    in.q = "1";
    in.tmax = "60";
    in.delta_t = "0.01";
    in.nout = "6000";
    in.xd = "1";
    in.yd = "2";
    in.ns = "2";
    in.bars = {"-4, 0", "4, 0"};
    scratch_dir d;
    d.write("input.txt", in.text());
    run_result r = d.run();
    ASSERT_EQ(r.status, 0) << r.err;
    int crossings = 0;
    double x = -1;
    std::istringstream s(d.read("output.txt"));
    std::string line;
    while (std::getline(s, line)) {
        if (line.size() != 65) continue;
        const double xn = std::stod(line.substr(5, 15));
        if (x <= 1 && xn > 1) ++crossings;
        x = xn;
    }
    EXPECT_GE(crossings, 3);
    char expect[80];
    std::snprintf(expect, sizeof expect,
                  "  -0.100000E+01   0.000000E+00\n"
                  "   0.100000E+01   0.%d00000E+01\n",
                  crossings);
    EXPECT_EQ(d.read("outscreen.txt"), expect);
}

} // namespace
