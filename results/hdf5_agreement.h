// What the processes of a run agree on about the snapshots, beyond the
// errors of their writes: the particle patch of each snapshot, the rectangle
// of every particle's position, from the ends of each process's own.
#pragma once

#include "hdf5_file.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>

namespace hdf5_out {

// A key of v whose order as an integer is the order of the reals (-0 below
// +0), so that an agreement on the smallest integers gives the smallest
// reals; and v again from its key.
long long order_key(double v);
double from_order_key(long long k);

// The ends of the finite positions of some particles on both axes, and
// whether any position is not finite (a diverged particle's inf or nan).
struct position_ends {
    double lo[2] = {HUGE_VAL, HUGE_VAL}, hi[2] = {-HUGE_VAL, -HUGE_VAL};
    bool all_finite = true;
    // Those of rows r0 to r1 - 1 of the particle table s taken in: on the
    // values' bits as integers in the order of the reals (-0 below +0), so
    // that the loop has no branch.
    void add(const double* s, int r0, int r1) {
        constexpr std::uint64_t exponent = 0x7ffULL << 52;
        for (int c = 0; c < 2; ++c) {
            std::int64_t low = ordered(lo[c]), high = ordered(hi[c]);
            bool finite = true;
            for (int r = r0; r < r1; ++r) {
                const std::uint64_t u = std::bit_cast<std::uint64_t>(s[4 * std::size_t(r) + c]);
                const bool f = (u & exponent) != exponent;
                const std::int64_t k = ordered_bits(u);
                finite = finite && f;
                low = std::min(low, f ? k : INT64_MAX);
                high = std::max(high, f ? k : INT64_MIN);
            }
            all_finite = all_finite && finite;
            lo[c] = std::bit_cast<double>(static_cast<std::uint64_t>(unordered(low)));
            hi[c] = std::bit_cast<double>(static_cast<std::uint64_t>(unordered(high)));
        }
    }
    void add(const position_ends& e) {
        all_finite = all_finite && e.all_finite;
        for (int c = 0; c < 2; ++c)
            take(c, e.lo[c], e.hi[c]);
    }
    // The five values whose largest over the processes give those of all:
    // whether some position is not finite (1 when so), and the ends of both
    // axes.
    void to_largest(double (&v)[5]) const {
        v[0] = all_finite ? 0.0 : 1.0;
        v[1] = -lo[0];
        v[2] = -lo[1];
        v[3] = hi[0];
        v[4] = hi[1];
    }

  private:
    // The bits of a real as an integer whose order is the reals' (-0 just
    // below +0), and back.
    static std::int64_t ordered_bits(std::uint64_t u) {
        const std::int64_t i = static_cast<std::int64_t>(u);
        return i ^ ((i >> 63) & INT64_MAX);
    }
    static std::int64_t ordered(double v) { return ordered_bits(std::bit_cast<std::uint64_t>(v)); }
    static std::int64_t unordered(std::int64_t k) { return k ^ ((k >> 63) & INT64_MAX); }
    // -0 counts as below +0, so that the ends do not depend on the order
    // the rows are taken in.
    void take(int c, double low, double high) {
        if (low < lo[c] || (low == lo[c] && std::signbit(low))) lo[c] = low;
        if (high > hi[c] || (high == hi[c] && !std::signbit(high))) hi[c] = high;
    }
};

// The rectangle from the five values of to_largest, those of all, for nmax
// particles.
patch_bounds bounds_of(const double (&ends)[5], int nmax);
// Every process: the rectangle of every particle's position, for the
// snapshot's particle patch, from the ends of this process's.
patch_bounds agreed_bounds(const position_ends& mine, int nmax);

} // namespace hdf5_out
