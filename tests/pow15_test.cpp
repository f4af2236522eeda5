// The exact fast x^1.5 against std::pow, and the lane step against the
// one-particle step, bit for bit, on every code path this CPU can run.
//
// Built twice: pow15_tests (the short sweep, part of every test run) and,
// with POW15_LONG, pow15_long_tests (the long sweep, label "long", run by
// `make test-long`).
#include "dynamics.h"
#include "lanes.h"

#include "code_paths.h"
#include "random_bits.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

std::string hex(double v) {
    char b[64];
    std::snprintf(b, sizeof b, "%a (0x%016llx)", v, static_cast<unsigned long long>(bits(v)));
    return b;
}

// Collects the first few values where pow15 differs from std::pow.
struct mismatches {
    std::mutex m;
    std::atomic<long long> count{0};
    std::vector<std::string> first;
    void check(double x, double got, double want, const char* how) {
        if (bits(got) == bits(want)) return;
        ++count;
        std::lock_guard<std::mutex> l(m);
        if (first.size() < 10)
            first.push_back(std::string(simd_path_name(current_simd_path())) + " " + how + ": x " +
                            hex(x) + " gives " + hex(got) + ", std::pow " + hex(want));
    }
    std::string report() {
        std::string s;
        for (const auto& f : first)
            s += f + "\n";
        return s;
    }
};

// pow15 of every value, one at a time and through pow15_n (in place and
// into another array, in pieces of varying length so that every tail of the
// vector loop is met), on the path in use.
void check_on_path(const double* xs, std::size_t n, mismatches& bad) {
    std::vector<double> out(n), in_place(xs, xs + n);
    static const int pieces[] = {1, 2, 3, 4, 5, 7, 8, 31, 64, 129, 1000};
    std::size_t i = 0;
    for (int p = 0; i < n; ++p) {
        const int len = static_cast<int>(std::min<std::size_t>(pieces[p % 11], n - i));
        pow15_n(xs + i, out.data() + i, len);
        pow15_n(in_place.data() + i, in_place.data() + i, len);
        i += static_cast<std::size_t>(len);
    }
    for (i = 0; i < n; ++i) {
        const double want = std::pow(xs[i], 1.5);
        bad.check(xs[i], pow15(xs[i]), want, "pow15");
        bad.check(xs[i], out[i], want, "pow15_n");
        bad.check(xs[i], in_place[i], want, "pow15_n in place");
    }
}

void check_every_path(const std::vector<double>& xs, mismatches& bad) {
    every_path e;
    for (simd_path p : e.paths) {
        use_simd_path(p);
        check_on_path(xs.data(), xs.size(), bad);
    }
}

// A positive double with uniformly random bits (NaN and infinity included
// when the exponent field comes out all ones).
double random_bits(splitmix& g) {
    return std::bit_cast<double>(g.next() & 0x7fffffffffffffffULL);
}

// A double with random fraction and a binary exponent from lo to hi
// (-1022 <= lo <= hi <= 1023).
double random_exponent(splitmix& g, int lo, int hi) {
    const std::uint64_t r = g.next();
    const int e = lo + static_cast<int>((r >> 52) % static_cast<std::uint64_t>(hi - lo + 1));
    return std::bit_cast<double>((r & 0x000fffffffffffffULL) | static_cast<std::uint64_t>(1023 + e)
                                                                   << 52);
}

// Squared distances of the force law: 10^-12 to 10^6, spread evenly over the
// logarithm.
double random_distance(splitmix& g) {
    return std::exp(g.in(std::log(1.0e-12), std::log(1.0e6)));
}

// The odd m < 2^bits_m with m^3 = a (mod 2^bits_a), a odd: cubing permutes
// the odd residues, so m is found bit by bit (adding 2^i to m flips bit i of
// m^3 and no lower one).
std::uint64_t cube_root_mod(std::uint64_t a, int bits_a) {
    std::uint64_t m = 1;
    for (int i = 1; i < bits_a; ++i)
        if (((m * m * m) ^ a) >> i & 1u) m += std::uint64_t{1} << i;
    return m;
}

// Odd m with m^2 exact (m < 2^26.5) and m^3 within d units of the last
// dropped bit from a point off a halfway point by a share of an ulp (0: the
// halfway point itself; a multiple of 2^-13), d = 1, 3, 5, ...: for each
// length of m^3, the residues that put its dropped bits at
// 2^(drop-1) +- share 2^drop +- d, and every m of that length with such a
// residue.
std::vector<std::uint64_t> near_share_roots(int per_length, double share) {
    std::vector<std::uint64_t> ms;
    const std::uint64_t m_max = 94906265; // floor(sqrt(2^53))
    for (int b = 66; b <= 79; ++b) {
        const int drop = b - 53;
        const std::uint64_t mod = std::uint64_t{1} << drop;
        const std::uint64_t lo =
            static_cast<std::uint64_t>(std::ceil(std::cbrt(std::ldexp(1.0, b - 1))));
        const std::uint64_t hi = std::min<std::uint64_t>(
            static_cast<std::uint64_t>(std::cbrt(std::ldexp(1.0, b))), m_max);
        const auto shift = static_cast<std::uint64_t>(std::ldexp(share, drop));
        int found = 0;
        // d below 2^(drop-11): within 2^-11 ulp of the point.
        for (std::uint64_t d = 1; found < per_length && d < mod >> 11; d += 2) {
            for (const std::uint64_t centre : {mod / 2 + shift, mod / 2 - shift}) {
                for (const std::uint64_t target : {centre + d, centre - d}) {
                    const std::uint64_t r = cube_root_mod(target, drop);
                    for (std::uint64_t m = r + (lo > r ? (lo - r + mod - 1) / mod * mod : 0);
                         m <= hi; m += mod) {
                        ms.push_back(m);
                        ++found;
                    }
                }
                if (shift == 0) break;
            }
        }
    }
    return ms;
}

std::vector<std::uint64_t> near_halfway_roots(int per_length) {
    return near_share_roots(per_length, 0.0);
}

// The share of an ulp on either side of a halfway point within which the
// estimate leaves x^1.5 to std::pow (the margin at the head of pow15.inc):
// 49/4096 for 2^-8 <= x <= 2^8, 7/512 elsewhere in 2^-26 <= x <= 2^26, 1/16
// elsewhere in the trusted range.
constexpr double inner_margin = 49.0 / 4096, narrow_margin = 7.0 / 512, wide_margin = 1.0 / 16;
constexpr double margins[] = {inner_margin, narrow_margin, wide_margin};
double margin_at(double x) {
    if (x >= 0x1p-8 && x <= 0x1p8) return inner_margin;
    return x >= 0x1p-26 && x <= 0x1p26 ? narrow_margin : wide_margin;
}

// The three ranges of the estimate, and the binades next to their edges.
double random_near_edges(splitmix& g) {
    static const int edges[] = {-8, 8, -26, 26, -600, 600};
    const int e = edges[g.next() % 6];
    return random_exponent(g, e - 2, e + 1);
}

#ifndef POW15_LONG

// 0, 1, 2 for the three margins.
int range_of(double margin) {
    return margin == inner_margin ? 0 : margin == narrow_margin ? 1 : 2;
}

// m^3 rounded to nearest (even), and where it lies between two doubles: the
// dropped bits of m^3 as a share of one ulp (0.5 is exactly halfway).
struct exact_cube {
    double rounded;
    double share;
};

exact_cube cube(std::uint64_t m) {
    const unsigned __int128 c = static_cast<unsigned __int128>(m) * m * m;
    int b = 0;
    for (unsigned __int128 t = c; t != 0; t >>= 1)
        ++b;
    const int drop = b > 53 ? b - 53 : 0;
    const unsigned __int128 low =
        drop == 0 ? 0 : c & ((static_cast<unsigned __int128>(1) << drop) - 1);
    const double share = drop == 0 ? 0.0 : std::ldexp(static_cast<double>(low), -drop);
    return {static_cast<double>(c), share}; // the conversion rounds to nearest even
}

// The values next to v, radius doubles either side.
void add_around(std::vector<double>& xs, double v, int radius) {
    double lo = v, hi = v;
    for (int i = 0; i < radius; ++i) {
        lo = std::nextafter(lo, 0.0);
        hi = std::nextafter(hi, std::numeric_limits<double>::infinity());
    }
    for (double x = lo;; x = std::nextafter(x, std::numeric_limits<double>::infinity())) {
        xs.push_back(x);
        if (x == hi || std::isinf(x)) break;
    }
}

// Sanitizer and debug builds sweep a tenth.
#ifdef POW15_QUICK
constexpr int sweep_scale = 1;
#else
constexpr int sweep_scale = 10;
#endif

// Random values over the whole positive range, uniform in the bits, and
// squared distances as the force law meets them: 10^7 values in all.
TEST(Pow15, RandomValuesMatchStdPowOnEveryPath) {
    splitmix g{2024};
    std::vector<double> xs;
    for (int i = 0; i < 250000 * sweep_scale; ++i) {
        xs.push_back(random_bits(g));
        xs.push_back(random_exponent(g, -600, 600));
        xs.push_back(random_distance(g));
        xs.push_back(random_exponent(g, -1022, 1023) * (i % 2 ? 1.0 : -1.0));
    }
    mismatches bad;
    check_every_path(xs, bad);
    EXPECT_EQ(bad.count.load(), 0) << bad.report();
}

// The values where the estimate must not be trusted, and their neighbours:
// zeros, negatives, subnormals, the smallest normals, the edges of the
// trusted range, the largest doubles, infinities and NaN; exact squares
// (x^1.5 a double, or an integer just beyond 53 bits), powers of two (x^1.5
// a power of two, where the spacing of the doubles halves) and their
// neighbours.
TEST(Pow15, SpecialValuesMatchStdPowOnEveryPath) {
    const double inf = std::numeric_limits<double>::infinity();
    std::vector<double> xs = {0.0,
                              -0.0,
                              inf,
                              -inf,
                              std::numeric_limits<double>::quiet_NaN(),
                              -std::numeric_limits<double>::quiet_NaN(),
                              std::bit_cast<double>(0x7ff0000000000001ULL), // signalling NaN
                              std::bit_cast<double>(0x7ff8dead0000beefULL), // NaN with a payload
                              -1.0,
                              -2.25,
                              -1.0e-300,
                              -inf};
    for (double v : {std::numeric_limits<double>::denorm_min(), std::numeric_limits<double>::min(),
                     std::numeric_limits<double>::max(), 0x1p-600, 0x1p600, 0x1p-682, 0x1p682,
                     0x1p-1000, 0x1p-916, 1.0, 2.0, 4.0, 0.25, 1.0e-10, 1.0e-20})
        add_around(xs, v, 16);
    splitmix g{77};
    for (int i = 0; i < 20000; ++i) { // subnormals, both signs
        const double v = std::bit_cast<double>(g.next() & 0x000fffffffffffffULL);
        xs.push_back(v);
        xs.push_back(-v);
    }
    for (int e = -1074; e <= 1023; ++e) // every power of two
        add_around(xs, std::ldexp(1.0, e), 2);
    // x^1.5 next to a power of two 2^k, where the doubles below are twice as
    // dense as above: the doubles nearest 2^(2k/3) put it anywhere within
    // 1.5 ulp below or above, the half below among the places.
    for (int k = -1074; k <= 1023; ++k)
        add_around(xs, std::exp2(2.0 * k / 3.0), 4);
    for (std::uint64_t m = 1; m < 3000; ++m) // small exact squares
        add_around(xs, static_cast<double>(m * m), 1);
    for (int i = 0; i < 20000; ++i) { // large exact squares, scaled by powers of four
        const std::uint64_t m = 1 + g.next() % 94906265;
        const double x = static_cast<double>(m * m);
        xs.push_back(x);
        xs.push_back(std::ldexp(x, 2 * (static_cast<int>(g.next() % 700) - 350)));
    }
    mismatches bad;
    check_every_path(xs, bad);
    EXPECT_EQ(bad.count.load(), 0) << bad.report();
}

// x = m^2 with m^3 an odd integer of 54 bits: x^1.5 lies exactly halfway
// between two doubles. The estimate must never answer one (only the library
// knows which way it rounds), on any path.
TEST(Pow15, ExactHalfwayCasesAreLeftToStdPow) {
    std::vector<double> xs;
    const double scales[] = {1.0, 0x1p-400, 0x1p-100, 0x1p-40, 0x1p2, 0x1p60, 0x1p300};
    for (std::uint64_t m = 208065; m < 262144; m += 2) { // m^3 of 54 bits exactly
        const exact_cube c = cube(m);
        ASSERT_EQ(c.share, 0.5) << m; // the test's own cube() sees the halfway point
        const double x = static_cast<double>(m * m);
        for (double s : scales) {
            const double xs_ = x * s; // times 4^k: x^1.5 times 8^k, halfway still
            EXPECT_FALSE(pow15_answers_itself(xs_)) << hex(xs_);
            add_around(xs, xs_, 1);
        }
    }
    mismatches bad;
    check_every_path(xs, bad);
    EXPECT_EQ(bad.count.load(), 0) << bad.report();
}

// x = m^2 with m^3 beyond 53 bits and within a few millionths of an ulp of a
// halfway point or of the edge of each margin (49/4096, 7/512 and 1/16 ulp
// from a halfway point), built by taking cube roots modulo a power of two,
// and other exact squares, each scaled by powers of four into the three
// ranges of the margin and next to their edges (x^1.5 scales by the powers of eight, its
// place between two doubles unchanged): where x^1.5 is known exactly, the
// estimate answers only values at least the margin away from a halfway
// point, and then with the correctly rounded result; everything matches
// std::pow.
TEST(Pow15, ExactCubesNearHalfwayAreLeftToStdPow) {
    std::vector<std::uint64_t> ms = near_halfway_roots(40);
    const std::size_t near = ms.size();
    for (double share : margins)
        for (std::uint64_t m : near_share_roots(40, share))
            ms.push_back(m);
    const std::size_t near_edges = ms.size();
    splitmix g{5};
    for (int i = 0; i < 200000; ++i)
        ms.push_back(1 + g.next() % 94906265);
    // Powers of four: x itself (2^0 to 2^53), across the upper edge of the
    // narrower range, across the upper edge of the narrowest, inside it,
    // across its lower edge, across the lower edge of the narrower range,
    // and the lower part of the trusted range.
    const int scale_exponents[] = {0, -20, -44, -50, -60, -70, -500};
    long long answered = 0, close = 0, answered_in[3] = {}, beside_margin[3][2] = {};
    std::vector<double> xs;
    every_path e;
    for (std::size_t i = 0; i < ms.size(); ++i) {
        const std::uint64_t m = ms[i];
        const exact_cube c = cube(m);
        const double from_half = std::fabs(c.share - 0.5);
        if (i < near) {
            EXPECT_LT(from_half, 0x1p-11) << m;
            ++close;
        }
        for (int k : scale_exponents) {
            const double x = std::ldexp(static_cast<double>(m * m), k);
            const double margin = margin_at(x);
            if (pow15_answers_itself(x)) {
                ++answered;
                ++answered_in[range_of(margin)];
                EXPECT_GE(from_half, margin) << m << " " << hex(x);
                for (simd_path p : e.paths) {
                    use_simd_path(p);
                    EXPECT_EQ(bits(pow15(x)), bits(std::ldexp(c.rounded, k / 2 * 3)))
                        << m << " " << hex(x) << " " << simd_path_name(p);
                }
            } else if (c.share != 0.0) {
                // Left to the library: only near a halfway point or where
                // m^3 rounds to a power of two.
                EXPECT_TRUE(from_half < margin + 0x1p-40 ||
                            (bits(c.rounded) & 0x000fffffffffffffULL) == 0)
                    << m << " " << hex(x);
            }
            // Just inside and just outside the margin, both answered and not.
            if (i >= near && i < near_edges && std::fabs(from_half - margin) < 0x1p-11)
                ++beside_margin[range_of(margin)][from_half > margin];
            xs.push_back(x);
        }
    }
    EXPECT_GT(close, 500);
    EXPECT_GT(answered, 800000);
    for (long long n : answered_in)
        EXPECT_GT(n, 100000);
    for (auto& side : beside_margin)
        for (long long n : side)
            EXPECT_GT(n, 200);
    mismatches bad;
    check_every_path(xs, bad);
    EXPECT_EQ(bad.count.load(), 0) << bad.report();
}

// x^1.5 to some 105 bits, independently of pow15: one Newton step on the
// root in quadruple precision, then the product.
__float128 precise_pow15(double x) {
    const __float128 xq = x, s = std::sqrt(x);
    const __float128 root = s + (xq - s * s) / (2 * s);
    return xq * root;
}

// Where x^1.5 lies between the two doubles around it, by precise_pow15: the
// distance from the halfway point as a share of their spacing.
double from_halfway(double x) {
    const __float128 y = precise_pow15(x);
    const double lo = static_cast<double>(y) > y ? std::nextafter(static_cast<double>(y), 0.0)
                                                 : static_cast<double>(y);
    const __float128 hi = std::nextafter(lo, 2 * lo);
    return std::fabs(static_cast<double>((y - lo) / (hi - lo)) - 0.5);
}

// Whenever the estimate answers, x^1.5 lies within 1/2 - margin_at(x) of the
// spacing of the doubles on either side of the answer: the answer is the
// correctly rounded x^1.5, and no pow within the error bound at x can return
// another. Checked against an independent computation on random values, on
// values whose x^1.5 lies next to a power of two (where the spacing below is
// half the spacing above), on values next to the edges of the two ranges and
// on exact squares near halfway points and near the edges of the margins.
TEST(Pow15, AnswersLieWellInsideTheirRoundingInterval) {
    splitmix g{4242};
    std::vector<double> xs;
    for (int i = 0; i < 300000; ++i) {
        xs.push_back(random_distance(g));
        xs.push_back(random_exponent(g, -600, 600));
        xs.push_back(random_near_edges(g));
    }
    for (int k = -900; k <= 900; ++k)
        add_around(xs, std::exp2(2.0 * k / 3.0), 8);
    for (double share : {0.0, inner_margin, narrow_margin, wide_margin})
        for (std::uint64_t m : near_share_roots(40, share))
            for (int k : {0, -30, -44, -50, -70})
                xs.push_back(std::ldexp(static_cast<double>(m * m), k));
    long long answered = 0;
    for (double x : xs) {
        if (!pow15_answers_itself(x)) continue;
        ++answered;
        const double share = 0.5 - margin_at(x) + 0x1p-40;
        const double r = pow15(x);
        const __float128 y = precise_pow15(x);
        const __float128 above = std::nextafter(r, 2 * r), below = std::nextafter(r, 0.0);
        if (y >= r)
            ASSERT_LE(y - r, (above - r) * share) << hex(x);
        else
            ASSERT_LE(r - y, (r - below) * share) << hex(x);
    }
    EXPECT_GT(answered, 750000);
}

// Values whose x^1.5 lies within 2^-8 ulp of the edge of the margin, found
// among random values by the independent computation, in each of the three
// ranges: kept or not, each matches std::pow on every path, and both sides
// of each edge are met.
TEST(Pow15, ValuesAtTheEdgeOfTheMarginMatchStdPowOnEveryPath) {
    splitmix g{6464};
    std::vector<double> xs;
    long long kept_beside[3] = {}, left_beside[3] = {};
    for (int i = 0; i < 400000 * sweep_scale / 10; ++i) {
        for (double x : {random_distance(g), random_exponent(g, -600, 600), random_near_edges(g)}) {
            const double margin = margin_at(x);
            const double d = from_halfway(x) - margin;
            if (std::fabs(d) >= 0x1p-8) continue;
            xs.push_back(x);
            const bool kept = pow15_answers_itself(x);
            if (!(x >= 0x1p-600 && x <= 0x1p600)) {
                EXPECT_FALSE(kept) << hex(x);
            } else if (std::fabs(d) > 0x1p-30 &&
                       (bits(std::pow(x, 1.5)) & 0x000fffffffffffffULL) != 0) {
                EXPECT_EQ(kept, d > 0) << hex(x);
                (kept ? kept_beside : left_beside)[range_of(margin)] += 1;
            }
        }
    }
    for (int r = 0; r < 3; ++r) {
        EXPECT_GT(kept_beside[r], 200 * sweep_scale / 10) << r;
        EXPECT_GT(left_beside[r], 200 * sweep_scale / 10) << r;
    }
    mismatches bad;
    check_every_path(xs, bad);
    EXPECT_EQ(bad.count.load(), 0) << bad.report();
}

// The estimate is trusted for all values but those within the margin of a
// halfway point: 1999/2048 of them in the narrowest range (most of the force
// law's squared distances, and the binades just inside its edges), 249/256
// in the rest of the narrower range (the binades just outside and just
// inside the edges), 7/8 in the rest of the trusted range (the binades just
// outside the edges), none outside.
TEST(Pow15, EstimateAnswersAllButTheValuesNearHalfway) {
    splitmix g{99};
    struct {
        double (*draw)(splitmix&);
        double share;
    } const cases[] = {
        {[](splitmix& r) { return random_exponent(r, -8, 7); }, 1999.0 / 2048},
        {[](splitmix& r) { return random_exponent(r, -8, -8); }, 1999.0 / 2048},
        {[](splitmix& r) { return random_exponent(r, 7, 7); }, 1999.0 / 2048},
        {[](splitmix& r) { return random_exponent(r, -26, -9); }, 249.0 / 256},
        {[](splitmix& r) { return random_exponent(r, 8, 25); }, 249.0 / 256},
        {[](splitmix& r) { return random_exponent(r, -9, -9); }, 249.0 / 256},
        {[](splitmix& r) { return random_exponent(r, 8, 8); }, 249.0 / 256},
        {[](splitmix& r) { return random_exponent(r, -26, -25); }, 249.0 / 256},
        {[](splitmix& r) { return random_exponent(r, 25, 25); }, 249.0 / 256},
        {[](splitmix& r) { return random_exponent(r, -27, -27); }, 7.0 / 8},
        {[](splitmix& r) { return random_exponent(r, 26, 27); }, 7.0 / 8},
        {[](splitmix& r) { return random_exponent(r, -600, -28); }, 7.0 / 8},
        {[](splitmix& r) { return random_exponent(r, 28, 599); }, 7.0 / 8},
    };
    int c = 0;
    for (const auto& k : cases) {
        int answered = 0;
        const int n = 400000;
        for (int i = 0; i < n; ++i)
            answered += pow15_answers_itself(k.draw(g));
        EXPECT_NEAR(static_cast<double>(answered) / n, k.share, 0.003) << "case " << c++;
    }
    for (double x :
         {0.0, 0x1.fffffffffffffp-601, 0x1.0000000000001p600, 1.0e300,
          std::numeric_limits<double>::denorm_min(), -1.0, std::numeric_limits<double>::infinity(),
          std::numeric_limits<double>::quiet_NaN()})
        EXPECT_FALSE(pow15_answers_itself(x)) << hex(x);
}

// ---------------------------------------------------------------------------
// The lane step against the one-particle step.

// What a lane's particle is set up to meet.
enum class lane_kind {
    plain,            // somewhere between the source and the screen
    on_bar,           // exactly on a bar
    in_floor,         // inside the floor of a bar (r^3 < 1e-10)
    next_to_bar,      // closer to a bar than 2^-13, the narrower range of the estimate
    far_out,          // farther from the bars than 2^13, still within the bound
    nan_component,    // one component not a number (passes the guard)
    beyond_at_start,  // one component beyond the bound: the first evaluation stops
    beyond_at_second, // x or y crosses the bound in the trial state of the second
    beyond_at_fourth, // x crosses the bound only in the trial state of the fourth
    count
};

void set_up(lane_kind k, splitmix& g, const force_field& f, double* y) {
    y[0] = g.in(-3.0, 12.0);
    y[1] = g.in(-3.0, 3.0);
    y[2] = g.in(0.5, 1.5);
    y[3] = g.in(-0.2, 0.2);
    const int bar = f.nbar > 0 ? static_cast<int>(g.next() % static_cast<unsigned>(f.nbar)) : -1;
    const int j = static_cast<int>(g.next() % 4);
    switch (k) {
    case lane_kind::on_bar:
        if (bar >= 0) y[0] = f.xbar[bar], y[1] = f.ybar[bar];
        break;
    case lane_kind::in_floor:
        if (bar >= 0)
            y[0] = f.xbar[bar] + g.in(-3e-4, 3e-4), y[1] = f.ybar[bar] + g.in(-3e-4, 3e-4);
        break;
    case lane_kind::next_to_bar: // a squared distance from 10^-12 to 10^-8 or so
        if (bar >= 0)
            y[0] = f.xbar[bar] + g.in(-1e-4, 1e-4) * g.unit(), y[1] = f.ybar[bar] + 1e-6 * g.unit();
        y[2] = y[3] = 1e-6;
        break;
    case lane_kind::far_out:
        y[j % 2] = (g.next() & 1 ? 1.0 : -1.0) * std::exp(g.in(std::log(1e3), std::log(1e9)));
        break;
    case lane_kind::nan_component:
        y[j] = std::nan("");
        break;
    case lane_kind::beyond_at_start:
        y[j] = (g.next() & 1 ? 1.0 : -1.0) * g.in(1.0000001e100, 1.0e101);
        break;
    case lane_kind::beyond_at_second: // h = 0.01: 0.9999e100 + 1e99 h / 2 > 1e100
        y[j % 2] = 0.9999e100;
        y[2 + j % 2] = 1.0e99;
        break;
    case lane_kind::beyond_at_fourth: // 1e100 - 3e96 + 2e96 inside, + 4e96 beyond
        y[0] = 1.0e100 - 3.0e96;
        y[2] = 4.0e98;
        break;
    default:
        break;
    }
}

// The two entry points of the lane step and the most particles each takes.
struct lane_entry {
    const char* name;
    unsigned (*step)(const force_field&, double, double, double*, int, divergence*);
    int most;
};
const lane_entry lane_entries[] = {{"runge_lanes", runge_lanes, max_lanes},
                                   {"runge_lanes_wide", runge_lanes_wide, max_wide_lanes}};

// Random bar sets of sizes around the block lengths, particles of every kind
// in every lane, one to four lanes (runge_lanes) and one to eight
// (runge_lanes_wide): each lane gets the state, the verdict and the
// divergence record of runge, and nothing beyond the n particles is touched.
// A field of enormous strength makes particles near a bar diverge through
// their velocity in a later evaluation.
TEST(RungeLanes, EveryLaneMatchesRungeBitForBit) {
    splitmix g{31337}, gq{4242};
    const int counts[] = {0, 1, 2, 5, 16, 31, 32, 33, 100};
    std::vector<double> xb(100), yb(100), qb(100);
    const double h = 0.01, t = 0.25;
    constexpr int most = max_wide_lanes;
    int diverged_at[4] = {0, 0, 0, 0}, lanes_checked = 0;
    every_path e;
    for (const lane_entry& entry : lane_entries) {
        for (int nbar : counts) {
            for (int trial = 0; trial < 150; ++trial) {
                for (int k = 0; k < nbar; ++k) {
                    xb[k] = g.in(-1.0, 1.0);
                    yb[k] = g.in(-2.0, 2.0);
                }
                const double q = trial % 10 == 9 ? 1.0e100 : g.in(-0.01, 0.01);
                // Every third field gives each bar a strength of its own
                // (from a generator of its own, so the other inputs stay).
                for (int k = 0; k < nbar; ++k)
                    qb[k] = trial % 10 == 9 ? 1.0e100 : gq.in(-0.01, 0.01);
                const force_field f{q, nbar, xb.data(), yb.data(),
                                    trial % 3 == 1 ? qb.data() : nullptr};
                const int n = 1 + trial % entry.most;
                double start[4 * most];
                for (int l = 0; l < most; ++l)
                    set_up(static_cast<lane_kind>(g.next() % static_cast<int>(lane_kind::count)), g,
                           f, start + 4 * l);
                for (simd_path p : e.paths) {
                    use_simd_path(p);
                    double y[4 * most + 4];
                    divergence div[most + 1];
                    for (int i = 0; i < 4 * most + 4; ++i)
                        y[i] = i < 4 * n ? start[i] : 12345.0;
                    for (auto& d : div)
                        d = {-7.0, -7, -7.0};
                    const unsigned mask = entry.step(f, h, t, y, n, div);
                    const std::string where = std::string(entry.name) + " " + simd_path_name(p) +
                                              " nbar " + std::to_string(nbar) + " trial " +
                                              std::to_string(trial);
                    ASSERT_EQ(n < 32 ? mask >> n : 0u, 0u) << where;
                    for (int l = 0; l < n; ++l) {
                        double ref[4];
                        std::memcpy(ref, start + 4 * l, sizeof ref);
                        divergence rd;
                        const bool ok = runge(f, 4, h, t, ref, rd) == step_status::ok;
                        ASSERT_EQ(ok, !(mask >> l & 1u)) << where << " lane " << l;
                        for (int j = 0; j < 4; ++j)
                            ASSERT_EQ(bits(y[4 * l + j]), bits(ref[j]))
                                << where << " lane " << l << " component " << j;
                        if (!ok) {
                            EXPECT_EQ(div[l].j, rd.j) << where << " lane " << l;
                            EXPECT_EQ(bits(div[l].t), bits(rd.t)) << where << " lane " << l;
                            EXPECT_EQ(bits(div[l].value), bits(rd.value)) << where << " lane " << l;
                            const double times[4] = {t, t + h * 0.5, t + h * 0.5, t + h};
                            for (int s = 0; s < 4; ++s)
                                diverged_at[s] += s != 2 && rd.t == times[s];
                        } else {
                            EXPECT_EQ(div[l].j, -7) << where << " lane " << l;
                        }
                        ++lanes_checked;
                    }
                    for (int i = 4 * n; i < 4 * most + 4; ++i)
                        ASSERT_EQ(y[i], 12345.0) << where << " beyond the particles";
                    for (int l = n; l <= most; ++l)
                        ASSERT_EQ(div[l].j, -7) << where << " beyond the particles";
                }
            }
        }
    }
    // Every kind of divergence was met: in the first, the second or third,
    // and the fourth evaluation.
    EXPECT_GT(diverged_at[0], 100);
    EXPECT_GT(diverged_at[1], 100);
    EXPECT_GT(diverged_at[3], 100);
    EXPECT_GT(lanes_checked, 25000);
}

// The accelerations of the adaptive mode: for random bar sets, particles of
// every kind in every lane, one to max_accel_lanes lanes and random masks of
// live lanes, each live lane gets the bits of dgl's dydt[2] and dydt[3], with
// one strength for every bar and with a strength per bar, and the other
// lanes are left alone.
TEST(Accelerations, EveryLiveLaneMatchesDglBitForBit) {
    splitmix g{2718}, gq{1414};
    const int counts[] = {0, 1, 2, 5, 16, 31, 32, 33, 100};
    std::vector<double> xb(100), yb(100), qb(100);
    constexpr int most = max_accel_lanes;
    int lanes_checked = 0;
    every_path e;
    for (int nbar : counts) {
        for (int trial = 0; trial < 120; ++trial) {
            for (int k = 0; k < nbar; ++k) {
                xb[k] = g.in(-1.0, 1.0);
                yb[k] = g.in(-2.0, 2.0);
                qb[k] = gq.in(-0.01, 0.01);
            }
            const force_field f{g.in(-0.01, 0.01), nbar, xb.data(), yb.data(),
                                trial % 2 == 1 ? qb.data() : nullptr};
            const int n = 1 + trial % most;
            // Every lane live, one lane, and random masks (none at times).
            const unsigned all = (1u << n) - 1;
            const unsigned live = trial % 5 == 0   ? all
                                  : trial % 5 == 1 ? 1u << (g.next() % n)
                                                   : static_cast<unsigned>(g.next()) & all;
            double x[most], y[most];
            for (int l = 0; l < most; ++l) {
                double s[4];
                set_up(static_cast<lane_kind>(g.next() % static_cast<int>(lane_kind::count)), g, f,
                       s);
                x[l] = s[0];
                y[l] = s[1];
            }
            for (simd_path p : e.paths) {
                use_simd_path(p);
                double ax[most + 1], ay[most + 1];
                for (int l = 0; l <= most; ++l)
                    ax[l] = ay[l] = 12345.0;
                accelerations(f, x, y, n, live, ax, ay);
                const std::string where = std::string(simd_path_name(p)) + " nbar " +
                                          std::to_string(nbar) + " trial " + std::to_string(trial);
                for (int l = 0; l <= most; ++l) {
                    if (l >= n || !(live >> l & 1u)) {
                        ASSERT_EQ(ax[l], 12345.0) << where << " lane " << l << " not live";
                        ASSERT_EQ(ay[l], 12345.0) << where << " lane " << l << " not live";
                        continue;
                    }
                    const double s[4] = {x[l], y[l], 0.0, 0.0};
                    double d[4];
                    divergence unused;
                    dgl(f, 0, 0.0, s, d, unused);
                    ASSERT_EQ(bits(ax[l]), bits(d[2])) << where << " lane " << l;
                    ASSERT_EQ(bits(ay[l]), bits(d[3])) << where << " lane " << l;
                    ++lanes_checked;
                }
            }
        }
    }
    EXPECT_GT(lanes_checked, 5000);
}

// The fixed step's form of the lane step tells which particles crossed the
// wall line (x = 0, and off it) or the screen line towards +x, or the wall
// line back towards -x, and where each stood before: particles just before
// either line, exactly on it, just beyond it, moving back, not a number, and
// diverging, in every lane and count; the states are those of
// runge_lanes_wide.
TEST(RungeLanes, WatchedStepTellsTheCrossingsOfBothLines) {
    double xb[2] = {0.05, 0.05}, yb[2] = {-0.5, 0.5};
    const force_field f{0.002, 2, xb, yb};
    const double line = 4.0, h = 0.01;
    struct start {
        double x, vx;
        bool crosses;
    } kinds[] = {
        {-0.005, 1.0, true},        {0.0, 1.0, true},         {0.001, 1.0, false},
        {-0.5, 1.0, false},         {3.995, 1.0, true},       {4.0, 1.0, true},
        {4.001, 1.0, false},        {0.002, -1.0, true},      {4.002, -1.0, false},
        {std::nan(""), 1.0, false}, {-0.005, 3.0e100, false},
    };
    constexpr int nk = sizeof kinds / sizeof kinds[0];
    every_path e;
    // The same with both lines moved by w along x (the wall off x = 0).
    for (const double w : {0.0, 0.5})
        for (simd_path p : e.paths) {
            use_simd_path(p);
            for (int n = 1; n <= max_wide_lanes; ++n)
                for (int shift = 0; shift < nk; ++shift) {
                    double y[4 * max_wide_lanes], ref[4 * max_wide_lanes];
                    unsigned want = 0;
                    for (int l = 0; l < n; ++l) {
                        const start& k = kinds[(l + shift) % nk];
                        const double s[4] = {k.x + w, 0.1 * l - 1.0, k.vx, 0.01};
                        std::memcpy(y + 4 * l, s, sizeof s);
                        if (k.crosses) want |= 1u << l;
                    }
                    std::memcpy(ref, y, sizeof y);
                    divergence div[max_wide_lanes], rdiv[max_wide_lanes];
                    double xold[max_wide_lanes], yold[max_wide_lanes];
                    unsigned crossed = 12345;
                    const unsigned bad =
                        runge_lanes_watched(f, h, 0.5, y, n, div, w, line + w, crossed, xold, yold);
                    const unsigned rbad = runge_lanes_wide(f, h, 0.5, ref, n, rdiv);
                    const std::string where = std::string(simd_path_name(p)) + " n " +
                                              std::to_string(n) + " shift " +
                                              std::to_string(shift) + " w " + std::to_string(w);
                    EXPECT_EQ(bad, rbad) << where;
                    EXPECT_EQ(crossed, want) << where;
                    for (int l = 0; l < n; ++l) {
                        const start& k = kinds[(l + shift) % nk];
                        EXPECT_EQ(bits(xold[l]), bits(k.x + w)) << where << " lane " << l;
                        EXPECT_EQ(yold[l], 0.1 * l - 1.0) << where << " lane " << l;
                        for (int j = 0; j < 4; ++j)
                            ASSERT_EQ(bits(y[4 * l + j]), bits(ref[4 * l + j]))
                                << where << " lane " << l;
                    }
                }
        }
}

// The lane step's k / 3 and k / 6 (without a division where the CPU has
// fused multiply-add) against the division, bit for bit, on every path:
// random bit patterns, the values a step meets, every power of two and its
// neighbours (the binade edges, the subnormals, the ends of the range where
// the step divides after all), values next to three times a midpoint
// between two doubles (the quotients nearest a rounding boundary), exact
// multiples of 3, zeros, infinities and NaN of both signs.
TEST(StepWeights, MatchTheDivisionOnEveryPath) {
    splitmix g{2718};
    std::vector<double> ks;
    ks.reserve(1300000);
    for (int i = 0; i < 1000000; ++i)
        ks.push_back(std::bit_cast<double>(g.next()));
    for (int i = 0; i < 300000; ++i) {
        const double v = g.in(-10.0, 10.0) * std::pow(10.0, g.in(-14.0, 7.0));
        ks.push_back(v);
        // Near 3 m, m halfway between two doubles of a random binade.
        const double m = std::ldexp(static_cast<double>((g.next() >> 11) | 1), -53) + 1.0;
        const double a = std::ldexp(3.0 * m, static_cast<int>(g.next() % 2000) - 1000);
        ks.push_back(a);
        ks.push_back(std::nextafter(a, 0.0));
        ks.push_back(std::nextafter(a, 2 * a));
        ks.push_back(3.0 * std::ldexp(g.in(1.0, 2.0), static_cast<int>(g.next() % 2000) - 1000));
    }
    for (int e = -1074; e <= 1023; ++e) {
        double v = std::ldexp(1.0, e);
        for (int d = 0; d < 4; ++d) {
            for (double w : {v, -v})
                ks.push_back(w);
            v = std::nextafter(v, 2 * v);
        }
        v = std::ldexp(1.0, e);
        for (int d = 0; d < 3; ++d) {
            v = std::nextafter(v, 0.0);
            ks.push_back(v);
        }
    }
    const double inf = std::numeric_limits<double>::infinity();
    for (double v :
         {0.0, -0.0, inf, -inf, std::numeric_limits<double>::quiet_NaN(),
          -std::numeric_limits<double>::quiet_NaN(), std::bit_cast<double>(0x7ff0000000000001ULL),
          std::bit_cast<double>(0xfff8000000abcdefULL), std::numeric_limits<double>::max(),
          -std::numeric_limits<double>::max(), std::numeric_limits<double>::denorm_min()})
        ks.push_back(v);
    every_path e;
    std::vector<double> third(ks.size()), sixth(ks.size());
    for (simd_path p : e.paths) {
        use_simd_path(p);
        static const int pieces[] = {1, 3, 8, 13, 64, 1001};
        std::size_t i = 0;
        for (int q = 0; i < ks.size(); ++q) {
            const int len = static_cast<int>(std::min<std::size_t>(pieces[q % 6], ks.size() - i));
            step_weights_n(ks.data() + i, third.data() + i, sixth.data() + i, len);
            i += static_cast<std::size_t>(len);
        }
        long long wrong = 0;
        for (i = 0; i < ks.size(); ++i) {
            const bool ok =
                bits(third[i]) == bits(ks[i] / 3.0) && bits(sixth[i]) == bits(ks[i] / 6.0);
            if (!ok && ++wrong <= 5)
                ADD_FAILURE() << simd_path_name(p) << ": k " << hex(ks[i]) << " gives "
                              << hex(third[i]) << " and " << hex(sixth[i]);
        }
        EXPECT_EQ(wrong, 0) << simd_path_name(p);
    }
}

// A lane that diverges must not stop the others, whichever lanes they are,
// through either entry point, and all lanes diverging leaves every state as
// it was: every set of diverging lanes up to twelve lanes, and beyond that
// none, all, each lane alone, all but each lane, and random sets.
TEST(RungeLanes, OneDivergingLaneLeavesTheOthersGoingOn) {
    double xb[2] = {0.05, 0.05}, yb[2] = {-0.5, 0.5};
    const force_field f{0.002, 2, xb, yb};
    every_path e;
    for (const lane_entry& entry : lane_entries) {
        const int n = entry.most;
        const unsigned all = n < 32 ? (1u << n) - 1 : ~0u;
        std::vector<unsigned> sets;
        if (n <= 12) {
            for (unsigned b = 0; b <= all; ++b)
                sets.push_back(b);
        } else {
            sets = {0u, all};
            for (int l = 0; l < n; ++l) {
                sets.push_back(1u << l);
                sets.push_back(all & ~(1u << l));
            }
            splitmix g{99};
            for (int r = 0; r < 300; ++r)
                sets.push_back(static_cast<unsigned>(g.next()) & all);
        }
        for (simd_path p : e.paths) {
            use_simd_path(p);
            for (unsigned bad : sets) {
                double y[4 * max_wide_lanes], ref[4 * max_wide_lanes];
                for (int l = 0; l < n; ++l) {
                    const double s[4] = {-2.0 + 0.1 * l, 0.7 - 0.2 * l, 1.0, 0.01 * l};
                    std::memcpy(y + 4 * l, s, sizeof s);
                    if (bad >> l & 1u) y[4 * l + 3] = -3.0e100;
                }
                std::memcpy(ref, y, sizeof y);
                divergence div[max_wide_lanes];
                EXPECT_EQ(entry.step(f, 0.01, 1.0, y, n, div), bad)
                    << entry.name << " " << simd_path_name(p);
                for (int l = 0; l < n; ++l) {
                    divergence rd;
                    double r[4];
                    std::memcpy(r, ref + 4 * l, sizeof r);
                    EXPECT_EQ(runge(f, 4, 0.01, 1.0, r, rd) == step_status::ok, !(bad >> l & 1u));
                    for (int j = 0; j < 4; ++j)
                        EXPECT_EQ(bits(r[j]), bits(y[4 * l + j]))
                            << entry.name << " " << simd_path_name(p) << " " << l;
                    if (bad >> l & 1u) {
                        EXPECT_EQ(div[l].j, 4);
                        EXPECT_EQ(div[l].value, -3.0e100);
                        EXPECT_EQ(div[l].t, 1.0);
                    } else {
                        EXPECT_NE(y[4 * l], ref[4 * l]); // it moved
                    }
                }
            }
        }
    }
}

#else // POW15_LONG

// Where x^1.5 lies between the two doubles around it, in extended precision
// (x sqrt(x) to 2^-62 or so, a thousandth of an ulp of a double): the
// distance from the halfway point as a share of their spacing. Enough to
// pick values near the edge of the margin; the check itself is std::pow.
double from_halfway_roughly(double x) {
    const long double y = static_cast<long double>(x) * std::sqrt(static_cast<long double>(x));
    double lo = static_cast<double>(y);
    if (lo > y) lo = std::nextafter(lo, 0.0);
    const double hi = std::nextafter(lo, 2 * lo);
    return std::fabs(static_cast<double>((y - lo) / (static_cast<long double>(hi) - lo)) - 0.5);
}

// 10^9 values on every path, spread over the cores: uniformly random bits of
// the whole positive range, of the trusted range 2^-600 to 2^600, squared
// distances 10^-12 to 10^6, runs of consecutive doubles from random starting
// points, the binades next to the edges of the narrower range (2^-26 to
// 2^26), of the narrowest (2^-8 to 2^8) and of the trusted range, and values
// whose x^1.5 lies within 2^-6 ulp of the edge of the margin (49/4096 ulp
// from a halfway point in the narrowest range, 7/512 in the rest of the
// narrower, 1/16 elsewhere), a sixth of the values each. The lane step
// keeps a subset of the values pow15_n keeps (those of the narrower range),
// with the same arithmetic, so its kept results are among those checked.
TEST(Pow15Long, ThousandMillionValuesMatchStdPowOnEveryPath) {
    constexpr long long total = 1000000000;
    constexpr int chunk = 1 << 16;
    const int threads = std::clamp(static_cast<int>(std::thread::hardware_concurrency()), 1, 8);
    every_path e;
    mismatches bad;
    for (simd_path p : e.paths) {
        use_simd_path(p);
        std::atomic<long long> next{0};
        std::vector<std::thread> pool;
        pool.reserve(static_cast<std::size_t>(threads));
        for (int w = 0; w < threads; ++w) {
            pool.emplace_back([&] {
                std::vector<double> xs(chunk), out(chunk);
                for (long long c; (c = next.fetch_add(chunk)) < total;) {
                    splitmix g{0x10e5eedULL + static_cast<std::uint64_t>(c)};
                    const int kind = static_cast<int>((c / chunk) % 6);
                    double run = random_exponent(g, -700, 700);
                    for (int i = 0; i < chunk; ++i) {
                        if (kind == 0)
                            xs[i] = random_bits(g);
                        else if (kind == 1)
                            xs[i] = random_exponent(g, -600, 600);
                        else if (kind == 2)
                            xs[i] = random_distance(g);
                        else if (kind == 3)
                            xs[i] = run = std::nextafter(run, 1.0e300);
                        else if (kind == 4)
                            xs[i] = random_near_edges(g);
                        else
                            for (;;) {
                                const double x =
                                    i % 2 ? random_distance(g) : random_exponent(g, -600, 600);
                                if (std::fabs(from_halfway_roughly(x) - margin_at(x)) < 0x1p-6) {
                                    xs[i] = x;
                                    break;
                                }
                            }
                    }
                    pow15_n(xs.data(), out.data(), chunk);
                    for (int i = 0; i < chunk; ++i) {
                        const double want = std::pow(xs[i], 1.5);
                        bad.check(xs[i], out[i], want, "pow15_n");
                        if (i % 4 == 0) bad.check(xs[i], pow15(xs[i]), want, "pow15");
                    }
                }
            });
        }
        for (auto& t : pool)
            t.join();
    }
    std::printf("swept %lld values on each of %zu paths\n", total, e.paths.size());
    EXPECT_EQ(bad.count.load(), 0) << bad.report();
}

// Cube roots modulo powers of two give x = m^2 with x^1.5 within a few
// millionths of an ulp of a halfway point or of the edge of either margin:
// many of them, scaled over the trusted range and across the edges of the
// narrower one.
// The lane step's k / 3 and k / 6 against the division on 4 10^8 values per
// path: random bit patterns, random values of every exponent, and values
// next to three times the midpoint between two doubles.
TEST(Pow15Long, StepWeightsMatchTheDivisionOnEveryPath) {
    constexpr long long total = 400000000;
    constexpr int chunk = 1 << 16;
    const int threads = std::clamp(static_cast<int>(std::thread::hardware_concurrency()), 1, 8);
    every_path e;
    std::atomic<long long> wrong{0};
    for (simd_path p : e.paths) {
        use_simd_path(p);
        std::atomic<long long> next{0};
        std::vector<std::thread> pool;
        pool.reserve(static_cast<std::size_t>(threads));
        for (int w = 0; w < threads; ++w)
            pool.emplace_back([&] {
                std::vector<double> ks(chunk), third(chunk), sixth(chunk);
                for (long long c; (c = next.fetch_add(chunk)) < total;) {
                    splitmix g{0x3e1ULL + static_cast<std::uint64_t>(c)};
                    const int kind = static_cast<int>((c / chunk) % 3);
                    for (int i = 0; i < chunk; ++i) {
                        if (kind == 0) {
                            ks[i] = std::bit_cast<double>(g.next());
                        } else if (kind == 1) {
                            ks[i] = random_exponent(g, -1022, 1023) * (g.next() & 1 ? 1 : -1);
                        } else {
                            const double m =
                                std::ldexp(static_cast<double>((g.next() >> 11) | 1), -53) + 1.0;
                            const double a =
                                std::ldexp(3.0 * m, static_cast<int>(g.next() % 2040) - 1020);
                            ks[i] = i % 3 == 0 ? a : std::nextafter(a, i % 3 == 1 ? 0.0 : 2 * a);
                        }
                    }
                    step_weights_n(ks.data(), third.data(), sixth.data(), chunk);
                    for (int i = 0; i < chunk; ++i)
                        if (bits(third[i]) != bits(ks[i] / 3.0) ||
                            bits(sixth[i]) != bits(ks[i] / 6.0))
                            ++wrong;
                }
            });
        for (auto& t : pool)
            t.join();
    }
    EXPECT_EQ(wrong.load(), 0);
}

TEST(Pow15Long, ExactCubesNearHalfwayMatchStdPowOnEveryPath) {
    std::vector<std::uint64_t> ms = near_halfway_roots(4000);
    for (double share : margins)
        for (std::uint64_t m : near_share_roots(4000, share))
            ms.push_back(m);
    std::vector<double> xs;
    for (std::uint64_t m : ms) {
        const double x = static_cast<double>(m * m);
        for (int k = -290; k <= 290; k += 29)
            xs.push_back(std::ldexp(x, 2 * k));
        for (int k = -50; k <= 0; ++k) // x from 2^-56 to 2^53
            xs.push_back(std::ldexp(x, 2 * k));
    }
    mismatches bad;
    check_every_path(xs, bad);
    std::printf("%zu values near halfway points and the edges of the margin\n", xs.size());
    EXPECT_EQ(bad.count.load(), 0) << bad.report();
}

#endif // POW15_LONG

} // namespace
