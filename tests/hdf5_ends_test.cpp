// The ends of the particles' positions that an HDF5 snapshot's patch is made
// from: those of the finite positions, -0 below +0, whatever rows are taken
// together and in what order their parts are merged.
#include "hdf5_agreement.h"
#include "random_bits.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace {

using hdf5_out::position_ends;

constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// The ends of rows r0 to r1 - 1 of s, one comparison at a time.
position_ends plainly(const std::vector<double>& s, int r0, int r1) {
    position_ends e;
    for (int r = r0; r < r1; ++r)
        for (int c = 0; c < 2; ++c) {
            const double v = s[4 * static_cast<std::size_t>(r) + c];
            if (!std::isfinite(v)) {
                e.all_finite = false;
                continue;
            }
            const bool below = v < e.lo[c] || (v == e.lo[c] && std::signbit(v));
            const bool above = v > e.hi[c] || (v == e.hi[c] && !std::signbit(v));
            if (below) e.lo[c] = v;
            if (above) e.hi[c] = v;
        }
    return e;
}

// The same ends, bit for bit (the sign of a zero included).
void expect_same(const position_ends& a, const position_ends& b, const char* what) {
    EXPECT_EQ(a.all_finite, b.all_finite) << what;
    for (int c = 0; c < 2; ++c) {
        EXPECT_EQ(std::bit_cast<std::uint64_t>(a.lo[c]), std::bit_cast<std::uint64_t>(b.lo[c]))
            << what << " lo " << c << ": " << a.lo[c] << " " << b.lo[c];
        EXPECT_EQ(std::bit_cast<std::uint64_t>(a.hi[c]), std::bit_cast<std::uint64_t>(b.hi[c]))
            << what << " hi " << c << ": " << a.hi[c] << " " << b.hi[c];
    }
}

TEST(PositionEnds, FiniteEndsWithTheSignOfZero) {
    // Rows of x, y (and two velocities the ends leave alone).
    const std::vector<std::vector<double>> cases = {
        {},                                                   // no row
        {0.0, -0.0, inf, nan},                                // one row
        {-0.0, 0.0, 1, 1, 0.0, -0.0, 1, 1},                   // -0 and +0 on both axes
        {0.0, 0.0, 0, 0, -0.0, -0.0, 0, 0},                   // the other order
        {inf, 2.5, 0, 0, -inf, -1e300, 0, 0, nan, 7.0, 0, 0}, // not finite: left out
        {inf, nan, 0, 0, -inf, inf, 0, 0},                    // nothing finite at all
        {-5e-324, 5e-324, 0, 0, 1.7e308, -1.7e308, 0, 0},     // the smallest and largest
    };
    for (std::size_t k = 0; k < cases.size(); ++k) {
        const std::vector<double>& s = cases[k];
        const int rows = static_cast<int>(s.size() / 4);
        position_ends e;
        e.add(s.data(), 0, rows);
        expect_same(e, plainly(s, 0, rows), ("case " + std::to_string(k)).c_str());
    }
}

TEST(PositionEnds, PartsMergedInAnyOrderGiveTheWhole) {
    // Random rows with zeros of both signs and non-finite values among them,
    // cut into parts taken in turn, merged last part first.
    splitmix g{37};
    std::vector<double> s(4 * 1000);
    for (double& v : s) {
        const std::uint64_t pick = g.next() % 16;
        v = pick == 0 ? 0.0 : pick == 1 ? -0.0 : pick == 2 ? nan : pick == 3 ? -inf : g.in(-3, 3);
    }
    position_ends whole;
    whole.add(s.data(), 0, 1000);
    expect_same(whole, plainly(s, 0, 1000), "whole");
    for (const int part : {1, 7, 64, 333}) {
        std::vector<position_ends> parts;
        for (int r0 = 0; r0 < 1000; r0 += part) {
            parts.emplace_back();
            parts.back().add(s.data(), r0, std::min(1000, r0 + part));
        }
        position_ends merged;
        for (auto p = parts.rbegin(); p != parts.rend(); ++p)
            merged.add(*p);
        expect_same(merged, whole, ("parts of " + std::to_string(part)).c_str());
    }
}

} // namespace
