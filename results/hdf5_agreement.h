// What the processes of a run agree on about the snapshots, beyond the
// errors of their writes: the particle patch of each snapshot, the rectangle
// of every particle's position, from the ends of each process's own.
#pragma once

#include "hdf5_file.h"

#include <cmath>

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
    // Those of rows r0 to r1 - 1 of the particle table s taken in.
    void add(const double* s, int r0, int r1) {
        for (int r = r0; r < r1; ++r)
            for (int c = 0; c < 2; ++c) {
                const double v = s[4 * static_cast<std::size_t>(r) + c];
                if (!std::isfinite(v))
                    all_finite = false;
                else
                    take(c, v, v);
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
