// A small, fast, reproducible generator for the sweeps over doubles
// (SplitMix64: every seed gives a full-period stream of 64-bit values).
#pragma once

#include <cstdint>

struct splitmix {
    std::uint64_t s = 0;
    std::uint64_t next() {
        std::uint64_t z = (s += 0x9e3779b97f4a7c15ULL);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        return z ^ (z >> 31);
    }
    // A double uniformly in [0, 1), 53 random bits.
    double unit() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
    // A double uniformly in [lo, hi).
    double in(double lo, double hi) { return lo + (hi - lo) * unit(); }
};
