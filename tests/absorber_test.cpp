// Absorbing discs: a particle whose path enters one stops there, is never
// counted on the screen and leaves the energy check; the same bytes on every
// thread count and when resumed.
#include "checkpoint_helpers.h"

#include "beam_sources.h"
#include "description.h"
#include "setup_file.h"
#include "wall_screen.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <sstream>

namespace {

// A parallel beam without bars through a wide opening, a disc of radius 0.5
// on the axis at x = 1 between the wall and the screen: a particle flies
// straight on, and is absorbed exactly when it starts at |y| < 0.5.
std::string axis_setup(const std::string& delta_t, int snapshots) {
    return "title = \"A disc on the axis\"\n"
           "[[absorbers]]\nx = 1.0\ny = 0.0\nradius = 0.5\n"
           "[run]\ntmax = 5.2\ndelta_t = " +
           delta_t + "\nsnapshots = " + std::to_string(snapshots) +
           "\n[wall]\nopenings = [[-2.5, 2.5]]\n"
           "[screen]\nx = 3.0\nheight = 5.0\nbins = 50\n"
           "[beam]\nparticles = 201\nx = -1.0\nvelocity = [1.0, 0.0]\n";
}

// The rows x, y, vx, vy of the last snapshot of output.txt.
std::vector<std::array<double, 4>> last_snapshot(const std::string& output) {
    std::vector<std::array<double, 4>> rows;
    std::istringstream in(output.substr(output.rfind('#')));
    std::string line;
    std::getline(in, line);
    int i = 0;
    std::array<double, 4> r{};
    while (in >> i >> r[0] >> r[1] >> r[2] >> r[3])
        rows.push_back(r);
    return rows;
}

// The disc takes the particles of its shadow whether a step is short or
// longer than the disc (1.3: no step ends inside it, the path is what
// enters it); they stand where their path entered it, at rest.
TEST(Absorbers, ADiscOnTheAxisTakesItsShadow) {
    for (const auto& [dt, snapshots] : {std::pair{"0.1", 52}, {"1.3", 4}}) {
        SCOPED_TRACE(std::string("delta_t = ") + dt);
        const std::string setup = axis_setup(dt, snapshots);
        run_description desc;
        ASSERT_EQ(read_setup(setup, "setup.toml", desc), "");
        const beam_start s{desc.p.nmax, desc.p.rx0, desc.p.vx0, desc.p.vy0};
        std::vector<double> start_y, shadow(50, 0.0);
        long long taken = 0;
        for (int r = 0; r < desc.p.nmax; ++r) {
            double row[4];
            source_row(desc.extras.beam, s, r, row);
            start_y.push_back(row[1]);
            if (std::abs(row[1]) < 0.5)
                ++taken;
            else
                shadow[static_cast<std::size_t>(screen_index(row[1], desc.p.yd, desc.p.ns) - 1)] +=
                    1;
        }
        ASSERT_GT(taken, 0);
        scratch_dir d;
        d.write("setup.toml", setup);
        const run_result r = d.run({"--setup", "setup.toml", "--summary", "summary.json"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(screen_counts(d.read("outscreen.txt")), shadow);
        const std::string summary = d.read("summary.json");
        EXPECT_EQ(json_number(summary, "absorbed"), static_cast<double>(taken));
        EXPECT_EQ(json_number(summary, "never_reached"), 0);
        EXPECT_EQ(json_number(summary, "counted"), static_cast<double>(desc.p.nmax - taken));
        EXPECT_EQ(json_number(summary, "max_energy_drift"), 0);
        EXPECT_NE(summary.find("\"setup\": {\"absorbers\": [{\"x\": 1, \"y\": 0, \"radius\": "
                               "0.5}]"),
                  std::string::npos)
            << summary;
        const auto rows = last_snapshot(d.read("output.txt"));
        ASSERT_EQ(rows.size(), start_y.size());
        for (std::size_t i = 0; i < rows.size(); ++i) {
            SCOPED_TRACE("particle " + std::to_string(i + 1));
            if (std::abs(start_y[i]) < 0.5) {
                EXPECT_NEAR(rows[i][0], 1.0 - std::sqrt(0.25 - start_y[i] * start_y[i]), 2e-5);
                EXPECT_EQ(rows[i][2], 0.0);
            } else {
                EXPECT_NEAR(rows[i][0], 4.2, 1e-5);
                EXPECT_EQ(rows[i][2], 1.0);
            }
            EXPECT_NEAR(rows[i][1], start_y[i], 1e-5);
        }
        EXPECT_NE(r.err.find("slitbeam: geometry elements: absorbers (1), on the scalar path"),
                  std::string::npos)
            << r.err;
        EXPECT_NE(r.err.find(" never reached it, " + std::to_string(taken) + " absorbed; "),
                  std::string::npos)
            << r.err;
        EXPECT_NE(r.err.find("self-check: off (its reference knows the wall and the screen alone"),
                  std::string::npos)
            << r.err;
    }
}

// A step that crosses a closed part of the wall and would enter a disc
// beyond it: the wall comes first, and sends the particle back, moving.
TEST(Absorbers, TheWallSendsBackBeforeADiscBehindIt) {
    scratch_dir d;
    d.write("setup.toml", "[[absorbers]]\nx = 0.3\ny = 0.0\nradius = 0.25\n"
                          "[run]\ntmax = 2.0\ndelta_t = 0.2\nsnapshots = 10\n"
                          "[wall]\nopenings = [[-2.5, -1.0]]\n"
                          "[screen]\nx = 3.0\nheight = 5.0\nbins = 50\n"
                          "[beam]\nparticles = 9\nx = -0.9\nvelocity = [1.0, 0.0]\n"
                          "heights = [[-0.2, 0.2]]\n");
    const run_result r = d.run({"--setup", "setup.toml", "--summary", "summary.json"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(json_number(d.read("summary.json"), "absorbed"), 0);
    EXPECT_EQ(json_number(d.read("summary.json"), "mirrored"), 9);
    for (const auto& row : last_snapshot(d.read("output.txt"))) {
        EXPECT_NEAR(row[0], -1.1, 1e-5);
        EXPECT_EQ(row[2], -1.0);
    }
}

// With bars, and discs across the beam: the same bytes on every thread
// count and from a run stopped and resumed; the adaptive pair refuses the
// run before writing anything. A disc that no particle comes near leaves
// the run as the vector kernels make it without one, bit for bit.
TEST(Absorbers, TheSameOnEveryThreadCountAndWhenResumed) {
    const std::string rest_of_setup = "[run]\ntmax = 5.0\ndelta_t = 0.01\nsnapshots = 50\n"
                                      "[wall]\nslits = 2\nwidth = 0.5\ngap = 1.0\n"
                                      "[screen]\nx = 3.0\nheight = 6.0\nbins = 40\n"
                                      "[beam]\nparticles = 301\nx = -1.0\nvelocity = [1.0, 0.05]\n"
                                      "[[bar]]\nx = 0.1\ny = 0.6\nq = 0.004\n"
                                      "[[bar]]\nx = 0.1\ny = -0.6\nq = -0.003\n";
    const std::string setup = "[[absorbers]]\nx = 1.2\ny = 0.3\nradius = 0.4\n"
                              "[[absorbers]]\nx = 2.0\ny = -0.8\nradius = 0.25\n" +
                              rest_of_setup;
    scratch_dir plain, far;
    plain.write("setup.toml", rest_of_setup);
    far.write("setup.toml", "[[absorbers]]\nx = 100.0\ny = 50.0\nradius = 1.0\n" + rest_of_setup);
    ASSERT_EQ(plain.run({"--setup", "setup.toml", "-j", "3"}).status, 0);
    ASSERT_EQ(far.run({"--setup", "setup.toml", "-j", "3"}).status, 0);
    EXPECT_TRUE(far.read("output.txt") == plain.read("output.txt"));
    EXPECT_EQ(far.read("outscreen.txt"), plain.read("outscreen.txt"));

    scratch_dir one;
    one.write("setup.toml", setup);
    const run_result ref = one.run({"--setup", "setup.toml", "-j", "1"});
    ASSERT_EQ(ref.status, 0) << ref.err;
    scratch_dir three;
    three.write("setup.toml", setup);
    const run_result r3 = three.run({"--setup", "setup.toml", "-j", "3"});
    EXPECT_EQ(r3.status, 0) << r3.err;
    EXPECT_EQ(r3.out, ref.out);
    EXPECT_TRUE(three.read("output.txt") == one.read("output.txt"));
    EXPECT_EQ(three.read("outscreen.txt"), one.read("outscreen.txt"));

    scratch_dir d;
    d.write("setup.toml", setup);
    const run_result stop = d.run(std::vector<std::string>{"-j", "3", "--setup", "setup.toml",
                                                           every_chunk[0], every_chunk[1]},
                                  shim_env("2:15:a"));
    ASSERT_EQ(stop.status, 4) << stop.err;
    const run_result rest = d.run({"--resume", "-j", "2", "--setup", "setup.toml"});
    EXPECT_EQ(rest.status, 0) << rest.err;
    EXPECT_EQ(stop.out + rest.out, ref.out);
    EXPECT_TRUE(d.read("output.txt") == one.read("output.txt"));
    EXPECT_EQ(d.read("outscreen.txt"), one.read("outscreen.txt"));

    scratch_dir a;
    a.write("setup.toml", setup);
    const run_result adaptive = a.run({"--setup", "setup.toml", "--adaptive", "1e-8"});
    EXPECT_EQ(adaptive.status, 2);
    EXPECT_NE(adaptive.err.find("absorbers (2) run with the fixed step only"), std::string::npos)
        << adaptive.err;
    EXPECT_FALSE(a.exists("output.txt"));
}

} // namespace
