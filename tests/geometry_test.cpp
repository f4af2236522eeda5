// The geometry of the one-or-two-slit parameters: its wall and its starting
// beam against the rules as they read in terms of ys and y1, bit for bit; a
// wall and a screen off x = 0.
#include "beam.h"
#include "code_paths.h"
#include "slits.h"
#include "wall_screen.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace {

// The slit rules on |y|: one slit open for |y| <= 2 ys + y1, two slits for
// y1/2 <= |y| <= ys + y1/2; a NaN height passes.
bool rule_blocks(int nslit, double ys, double y1, double y) {
    const double a = y < 0 ? -y : y;
    return nslit == 1 ? a > 2 * ys + y1 : (a > ys + 0.5 * y1 || a < 0.5 * y1);
}

// The starting heights of the rules: one slit spread over its middle half,
// two slits each filled, the upper one's particles the lower ones moved up.
double rule_height(int nslit, double ys, double y1, int nmax, int r) {
    const double n = nmax;
    const int i = r + 1;
    if (nslit == 1) return (2 * ys + y1) * static_cast<double>(i) / (n + 1) - (ys + 0.5 * y1);
    auto lower = [&](int j) {
        return -0.5 * y1 - ys + ys * static_cast<double>(j) / (0.5 * n + 1);
    };
    const int nhalf = nmax / 2;
    return i <= nhalf ? lower(i) : lower(i - nhalf) + y1 + ys;
}

run_parameters slits(int nslit, double ys, double y1) {
    run_parameters p;
    p.nslit = nslit;
    p.ys = ys;
    p.y1 = y1;
    p.xd = 5;
    p.yd = 10;
    p.ns = 10;
    return p;
}

struct slit_case {
    int nslit;
    double ys, y1;
};
const slit_case slit_cases[] =
    {
        {1, 0.5, 0.5},     {2, 0.5, 1.0},         {2, 1.0, 2.0},
        {2, 3.0, -2.0},  // the slits overlap across y = 0
        {2, 1.0, 0.0},   // they meet at y = 0
        {2, -0.5, 2.0},  // ys < 0: no opening
        {2, 0.5, -3.0},  // no opening, the top below 0
        {1, -1.0, 0.5},  // no opening
        {1, 0.0, 0.0},   // open at y = 0 alone
        {2, 1e-17, 1.0}, // ys lost in rounding: open at |y| = 1/2
        {1, 1e308, 1e308}, {1, 1.7e308, 1.7e308}, {2, 1.7e308, 1.7e308},
        {2, 1.5, NAN},     {1, NAN, 1.0},         {2, INFINITY, 1.0},
};

TEST(SlitGeometry, WallIsTheSlitRulesAtEveryHeight) {
    for (const slit_case& c : slit_cases) {
        const geometry g = slit_geometry(slits(c.nslit, c.ys, c.y1));
        // The ends of every opening as the rules form them, the doubles on
        // either side, zeros, infinities, NaN and heights in between.
        std::vector<double> ys = {0.0, -0.0, INFINITY, -INFINITY, NAN, 0.25, -0.7, 1.0, -1.0, 2.5};
        for (const double e : {2 * c.ys + c.y1, c.ys + 0.5 * c.y1, 0.5 * c.y1})
            for (const double s : {e, -e})
                for (const double v :
                     {s, std::nextafter(s, -INFINITY), std::nextafter(s, INFINITY)})
                    ys.push_back(v);
        for (const double y : ys)
            EXPECT_EQ(wall_blocks(g, y), rule_blocks(c.nslit, c.ys, c.y1, y))
                << "nslit " << c.nslit << " ys " << c.ys << " y1 " << c.y1 << " y " << y;
    }
}

TEST(SlitGeometry, BeamIsTheSlitRulesBitForBit) {
    for (const slit_case& c : slit_cases)
        for (const int nmax : {1, 2, 7, 10, 2000}) {
            // The reader takes finite values only (their sums may overflow).
            if (!std::isfinite(c.ys) || !std::isfinite(c.y1)) continue;
            run_parameters p = slits(c.nslit, c.ys, c.y1);
            p.nmax = c.nslit == 2 && nmax % 2 == 1 ? nmax - 1 : nmax; // as the reader evens it
            for (int r = 0; r < p.nmax; ++r) {
                double row[4];
                beam_row(p, r, row);
                EXPECT_EQ(bits(row[1]), bits(rule_height(c.nslit, c.ys, c.y1, p.nmax, r)))
                    << "nslit " << c.nslit << " ys " << c.ys << " y1 " << c.y1 << " nmax " << p.nmax
                    << " row " << r;
            }
        }
}

TEST(SlitGeometry, ScreenAndWallLines) {
    run_parameters p = slits(2, 1.0, 2.0);
    p.xd = 7.5;
    p.yd = -4;
    p.ns = 30;
    const geometry g = slit_geometry(p);
    EXPECT_EQ(g.wall_x, 0.0);
    EXPECT_EQ(g.screen_x, 7.5);
    EXPECT_EQ(g.screen_height, -4.0);
    EXPECT_EQ(g.bins, 30);
    ASSERT_EQ(g.openings, 2);
    EXPECT_EQ(g.open[0].lo, -2.0);
    EXPECT_EQ(g.open[0].hi, -1.0);
    EXPECT_EQ(g.open[1].lo, 1.0);
    EXPECT_EQ(g.open[1].hi, 2.0);
}

// A wall off x = 0 mirrors about its own line; at x = 0 the mirror is the
// sign change it always was. A wall of three openings blocks between them.
TEST(Geometry, WallElsewhereMirrorsAboutItsLine) {
    geometry g;
    g.openings = 3;
    g.open[0] = {-3.0, -2.0};
    g.open[1] = {-0.5, 0.5};
    g.open[2] = {2.0, 3.0};
    g.screen_x = 4;
    g.screen_height = 8;
    g.bins = 8;
    for (const double w : {0.0, 1.0}) {
        g.wall_x = w;
        struct {
            double yold;
            bool blocked;
        } cases[] = {{-2.5, false}, {-1.0, true}, {0.5, false}, {1.5, true}, {3.5, true}};
        for (const auto& c : cases) {
            double y[4] = {w + 0.125, c.yold, 1.0, 0.5};
            int k = -1;
            bool back = false;
            EXPECT_FALSE(wall_and_screen(g, w - 0.25, c.yold, y, k, back));
            EXPECT_EQ(back, c.blocked) << w << " " << c.yold;
            EXPECT_EQ(y[0], c.blocked ? w - 0.125 : w + 0.125) << w << " " << c.yold;
            EXPECT_EQ(y[2], c.blocked ? -1.0 : 1.0) << w << " " << c.yold;
        }
        // A step that starts on the +x side meets no wall; one past the
        // screen is counted in its bin.
        double y[4] = {4.5, 1.2, 1.0, 0.0};
        int k = -1;
        bool back = true;
        EXPECT_TRUE(wall_and_screen(g, w + 0.5, 1.5, y, k, back));
        EXPECT_FALSE(back);
        EXPECT_EQ(k, screen_index(1.2, 8, 8));
    }
    g.wall_x = 0;
    const double x = 0x1.3p-3;
    double y[4] = {x, -1.0, 1.0, 0.0};
    int k;
    bool back;
    wall_and_screen(g, -x, -1.0, y, k, back);
    ASSERT_TRUE(back);
    EXPECT_EQ(bits(y[0]), bits(-x));
}

} // namespace
