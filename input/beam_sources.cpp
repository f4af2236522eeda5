// The sampled beams of a setup file, and the bytes that carry a setup's
// extras to the other processes.
#include "beam_sources.h"

#include <Random123/philox.h>

#include <cmath>
#include <cstring>
#include <numbers>

namespace {

// A real in (0, 1) from the 64 bits hi:lo: its top 53 bits, moved off 0 by
// half a unit of the last place.
double open_unit(std::uint32_t hi, std::uint32_t lo) {
    const std::uint64_t bits = (static_cast<std::uint64_t>(hi) << 32 | lo) >> 11;
    return static_cast<double>(bits) * 0x1.0p-53 + 0x1.0p-54;
}

// The four words of block k of particle index r.
r123::Philox4x32::ctr_type block(std::uint64_t seed, int r, std::uint32_t k) {
    const r123::Philox4x32::key_type key = {
        {static_cast<std::uint32_t>(seed), static_cast<std::uint32_t>(seed >> 32)}};
    const r123::Philox4x32::ctr_type ctr = {{static_cast<std::uint32_t>(r), k, 0, 0}};
    return r123::Philox4x32()(ctr, key);
}

// Two standard normal deviates from two uniform ones (Box and Muller).
void normal_pair(double u1, double u2, double* n) {
    const double radius = std::sqrt(-2.0 * std::log(u1));
    const double angle = 2.0 * std::numbers::pi * u2;
    n[0] = radius * std::cos(angle);
    n[1] = radius * std::sin(angle);
}

// The range of heights a deviate u in (0, 1) picks, each range as likely as
// its share of the ranges' whole width.
const height_range& pick(const std::vector<height_range>& h, double u) {
    double total = 0;
    for (const height_range& b : h)
        total += b.hi - b.lo;
    double at = u * total;
    for (const height_range& b : h) {
        if (at < b.hi - b.lo) return b;
        at -= b.hi - b.lo;
    }
    return h.back();
}

} // namespace

particle_draws draws(std::uint64_t seed, int r) {
    particle_draws d;
    const auto a = block(seed, r, 0);
    d.u[0] = open_unit(a[0], a[1]);
    d.u[1] = open_unit(a[2], a[3]);
    for (std::uint32_t k = 1; k <= 2; ++k) {
        const auto b = block(seed, r, k);
        normal_pair(open_unit(b[0], b[1]), open_unit(b[2], b[3]), d.n + 2 * (k - 1));
    }
    return d;
}

void source_row(const beam_source& b, const beam_start& s, int r, double* row) {
    const std::vector<height_range>& h = b.heights;
    row[0] = s.x0;
    const particle_draws d = draws(b.seed, r);
    if (b.shape == beam_shape::even) {
        // The particles shared among the ranges in order, the last range
        // taking what the share leaves; each range filled as one slit is.
        const int bands = static_cast<int>(h.size());
        const int share = s.nmax / bands;
        const int k = share > 0 && r / share < bands ? r / share : bands - 1;
        const int count = k == bands - 1 ? s.nmax - share * (bands - 1) : share;
        const int j = r - share * k + 1;
        const height_range& band = h[static_cast<std::size_t>(k)];
        row[1] = band.lo + (band.hi - band.lo) * static_cast<double>(j) / (count + 1.0);
    } else {
        const height_range& band = pick(h, d.u[0]);
        row[1] = b.shape == beam_shape::uniform ? band.lo + (band.hi - band.lo) * d.u[1]
                                                : 0.5 * (band.lo + band.hi) + b.sigma * d.n[0];
    }
    if (b.divergence == 0 && b.speed_spread == 0) {
        row[2] = s.vx;
        row[3] = s.vy;
        return;
    }
    // The common velocity turned by a Gaussian angle and scaled by a
    // Gaussian factor about 1.
    const double a = b.divergence * d.n[1];
    const double f = 1.0 + b.speed_spread * d.n[2];
    const double c = std::cos(a), sn = std::sin(a);
    row[2] = (s.vx * c - s.vy * sn) * f;
    row[3] = (s.vx * sn + s.vy * c) * f;
}
