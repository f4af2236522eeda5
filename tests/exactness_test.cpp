// The fast number fields and the fast force law against plain reference
// implementations: the same characters for every double and every integer,
// the same bits for every step.
#include "dynamics.h"
#include "lanes.h"
#include "layout.h"

#include "code_paths.h"
#include "random_bits.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// An optimised build checks 10^8 random values; the sanitizer and debug
// builds a hundredth of them and fewer boundary values.
#ifdef EXACTNESS_QUICK
constexpr long long random_values = 1000000;
constexpr int per_exponent = 8, radius = 2;
#else
constexpr long long random_values = 100000000;
constexpr int per_exponent = 200, radius = 3;
#endif

// ---------------------------------------------------------------------------
// The real field written the plain way, through std::to_chars alone.

std::string ref_e15(double v) {
    if (std::isnan(v)) return "            NaN";
    if (std::isinf(v)) return v < 0 ? "      -Infinity" : "       Infinity";
    char digits[6];
    int e = 0;
    double a = std::fabs(v);
    if (a == 0.0) {
        std::memset(digits, '0', 6);
    } else {
        char tmp[32];
        const char* end =
            std::to_chars(tmp, tmp + sizeof tmp, a, std::chars_format::scientific, 5).ptr;
        digits[0] = tmp[0];
        std::memcpy(digits + 1, tmp + 2, 5);
        int x = 0;
        for (const char* q = tmp + 9; q < end; ++q)
            x = x * 10 + (*q - '0');
        e = (tmp[8] == '-' ? -x : x) + 1;
    }
    std::string f;
    if (std::signbit(v)) f += '-';
    f += "0.";
    f.append(digits, 6);
    int ae = e < 0 ? -e : e;
    if (ae <= 99) {
        f += 'E';
        f += e < 0 ? '-' : '+';
    } else {
        f += e < 0 ? '-' : '+';
        f += static_cast<char>('0' + ae / 100);
    }
    f += static_cast<char>('0' + ae / 10 % 10);
    f += static_cast<char>('0' + ae % 10);
    return std::string(15 - f.size(), ' ') + f;
}

std::string e15(double v) {
    char b[real_width];
    return std::string(b, put_e15(b, v));
}

// Collects the first few values whose fields differ.
struct mismatches {
    std::mutex m;
    std::vector<double> first;
    std::atomic<long long> count{0};
    void check(double v, const char* field) {
        if (std::memcmp(field, ref_e15(v).data(), real_width) == 0) return;
        ++count;
        std::lock_guard<std::mutex> l(m);
        if (first.size() < 10) first.push_back(v);
    }
    std::string report() {
        std::string s;
        for (double v : first) {
            char b[64];
            std::snprintf(b, sizeof b, "%a", v);
            s += std::string(b) + ": \"" + e15(v) + "\", expected \"" + ref_e15(v) + "\"\n";
        }
        return s;
    }
};

// Random bit patterns (every double, NaN and infinity included) and random
// values between 2^-20 and 2^20 (about 1e-6 to 1e6) with random signs, in
// equal numbers, spread over the cores.
TEST(RealFieldExact, RandomValuesMatchTheLibraryConversion) {
    const long long total = random_values;
    const int threads = std::clamp(static_cast<int>(std::thread::hardware_concurrency()), 1, 8);
    mismatches bad;
    std::vector<std::thread> pool;
    pool.reserve(static_cast<std::size_t>(threads));
    for (int w = 0; w < threads; ++w) {
        pool.emplace_back([&bad, w, threads, total] {
            splitmix g{0x5eed0000ULL + static_cast<std::uint64_t>(w)};
            char b[real_width];
            for (long long i = w; i < total; i += threads) {
                std::uint64_t r = g.next();
                if (i % 2 == 1) { // sign, 52 fraction bits, binary exponent -20..19
                    const std::uint64_t biased = 1023 - 20 + (r >> 52) % 40;
                    r = (r & 0x800fffffffffffffULL) | (biased << 52);
                }
                const double v = std::bit_cast<double>(r);
                put_e15(b, v);
                bad.check(v, b);
            }
        });
    }
    for (auto& t : pool)
        t.join();
    EXPECT_EQ(bad.count.load(), 0) << bad.report();
}

// The double nearest to a decimal text.
double dec(long long digits, int exp10) {
    char b[48];
    std::snprintf(b, sizeof b, "%lldE%d", digits, exp10);
    return std::strtod(b, nullptr);
}

// Neighbours of v, radius ulps either side, with both signs.
void around(mismatches& bad, double v, int radius) {
    char b[real_width];
    double lo = v, hi = v;
    for (int i = 0; i < radius; ++i) {
        lo = std::nextafter(lo, 0.0);
        hi = std::nextafter(hi, std::numeric_limits<double>::infinity());
    }
    for (double x = lo; x <= hi; x = std::nextafter(x, std::numeric_limits<double>::infinity())) {
        put_e15(b, x);
        bad.check(x, b);
        put_e15(b, -x);
        bad.check(-x, b);
        if (std::isinf(x)) break;
    }
}

// Values at and next to the places where rounding to six digits is decided:
// the halfway points d.ddddd5 x 10^e for every exponent, powers of ten, the
// carry region 0.9999995, exact ties, the ends of the range and subnormals.
TEST(RealFieldExact, BoundaryValuesMatchTheLibraryConversion) {
    mismatches bad;
    splitmix g{42};
    for (int x = -330; x <= 310; ++x) {
        // (10 n + 5) 10^(x-6) is the half between n and n + 1 in the six
        // digits of a value with leading exponent x.
        std::vector<long long> ns = {100000, 100001, 199999, 500000, 999998, 999999};
        for (int i = 0; i < per_exponent; ++i)
            ns.push_back(100000 + static_cast<long long>(g.next() % 900000));
        for (long long n : ns)
            around(bad, dec(10 * n + 5, x - 6), radius);
        around(bad, dec(1, x), radius); // 10^x
    }
    // Exact ties: odd multiples of 2^-(j+1) whose product with 10^j ends in
    // one half, and integers ending in 5 followed by zeros.
    char b[real_width];
    for (int j = 0; j <= 8; ++j) {
        const double five = std::pow(5.0, j);
        for (int i = 0; i < 200; ++i) {
            double c = std::floor(2.0e5 / five) + static_cast<double>(g.next() % 1000000);
            if (std::fmod(c, 2.0) == 0.0) c += 1;
            const double v = std::ldexp(c, -(j + 1));
            put_e15(b, v);
            bad.check(v, b);
        }
    }
    for (int t = 0; t <= 10; ++t)
        for (int i = 0; i < 100; ++i) {
            const double v =
                static_cast<double>(10 * (100000 + g.next() % 900000) + 5) * std::pow(10.0, t);
            put_e15(b, v);
            bad.check(v, b);
        }
    const double special[] = {std::numeric_limits<double>::denorm_min(),
                              std::numeric_limits<double>::min(),
                              std::numeric_limits<double>::max(),
                              std::numeric_limits<double>::infinity(),
                              0.0,
                              0.99999949999999999,
                              0.9999995,
                              9.9999995e-7,
                              9.9999995e5,
                              1.0e-22,
                              1.0e6,
                              1.0e33};
    for (double v : special)
        around(bad, v, 8 * radius);
    for (int i = 0; i < 1000; ++i) { // random subnormals
        const double v = std::bit_cast<double>(g.next() & 0x800fffffffffffffULL);
        put_e15(b, v);
        bad.check(v, b);
    }
    EXPECT_EQ(bad.count.load(), 0) << bad.report();
    EXPECT_EQ(e15(std::nan("")), "            NaN");
    EXPECT_EQ(e15(-std::nan("")), "            NaN");
}

// Every integer that fits in five columns, its neighbours that do not, and
// the ends of the range, against printf.
TEST(IntegerFieldExact, EveryValueMatchesPrintf) {
    std::vector<int> values = {std::numeric_limits<int>::min(), std::numeric_limits<int>::max()};
    for (int v = -10001; v <= 100001; ++v)
        values.push_back(v);
    for (int v : values) {
        char want[16];
        if (v > 99999 || v < -9999)
            std::memcpy(want, "*****", 6);
        else
            std::snprintf(want, sizeof want, "%5d", v);
        char b[int_width];
        ASSERT_EQ(std::string(b, put_i5(b, v)), want) << v;
    }
}

// ---------------------------------------------------------------------------
// The force law and the Runge-Kutta step written the plain way: one loop over
// the bars, the general step for every equation count.

bool ref_dgl(const force_field& f, int nf, double t, const double* y, double* dydt,
             divergence& div) {
    for (int j = 0; j < nf; ++j) {
        if (std::fabs(y[j]) > divergence_bound) {
            div = {t, j + 1, y[j]};
            return false;
        }
    }
    double ax = 0.0, ay = 0.0;
    for (int k = 0; k < f.nbar; ++k) {
        double dx = y[0] - f.xbar[k];
        double dy = y[1] - f.ybar[k];
        double r3 = std::pow(dx * dx + dy * dy, 1.5);
        double d = std::fabs(r3) < 1.0e-10 ? 1.0e-10 : r3;
        const double q = f.qbar != nullptr ? f.qbar[k] : f.q;
        ax = ax + q * dx / d;
        ay = ay + q * dy / d;
    }
    dydt[0] = y[2];
    dydt[1] = y[3];
    dydt[2] = ax;
    dydt[3] = ay;
    return true;
}

bool ref_runge(const force_field& f, int nf, double h, double t, double* y, divergence& div) {
    double k1[nfmax] = {}, k2[nfmax] = {}, k3[nfmax] = {}, k4[nfmax] = {}, yt[nfmax] = {};
    for (int j = 0; j < nf; ++j)
        yt[j] = y[j];
    if (!ref_dgl(f, nf, t, yt, k1, div)) return false;
    for (int j = 0; j < nf; ++j)
        yt[j] = y[j] + k1[j] * h * 0.5;
    if (!ref_dgl(f, nf, t + h * 0.5, yt, k2, div)) return false;
    for (int j = 0; j < nf; ++j)
        yt[j] = y[j] + k2[j] * h * 0.5;
    if (!ref_dgl(f, nf, t + h * 0.5, yt, k3, div)) return false;
    for (int j = 0; j < nf; ++j)
        yt[j] = y[j] + k3[j] * h;
    if (!ref_dgl(f, nf, t + h, yt, k4, div)) return false;
    for (int j = 0; j < nf; ++j)
        y[j] = y[j] + h * (k1[j] / 6 + k2[j] / 3 + k3[j] / 3 + k4[j] / 6);
    return true;
}

// Random bar sets of every size around the block length of the force law,
// with one strength for all bars or one per bar, particles far from, near to (inside the floor) and
// exactly on bars, some with a coordinate that is not a number or beyond the divergence bound; on
// every code path of the force law.
void steps_match_the_plain_loop() {
    splitmix u{7}, uq{8};
    const int counts[] = {0, 1, 2, 3, 4, 15, 16, 17, 31, 32, 33, 64, 65, 100};
    std::vector<double> xb(100), yb(100), qb(100);
    int diverged = 0;
    for (int nbar : counts) {
        for (int trial = 0; trial < 300; ++trial) {
            for (int k = 0; k < nbar; ++k) {
                xb[k] = u.in(-1.0, 1.0);
                yb[k] = u.in(-2.0, 2.0);
            }
            // Every other field gives each bar a strength of its own (from a
            // generator of its own, so the other inputs stay).
            for (int k = 0; k < nbar; ++k)
                qb[k] = uq.in(-0.01, 0.01);
            const force_field f{u.in(-0.01, 0.01), nbar, xb.data(), yb.data(),
                                trial % 2 == 1 ? qb.data() : nullptr};
            double y[4] = {u.in(-3.0, 12.0), u.in(-3.0, 3.0), u.in(0.5, 1.5), u.in(-0.2, 0.2)};
            const int kind = trial % 6;
            if (nbar > 0 && kind == 1) { // on a bar
                y[0] = xb[trial % nbar];
                y[1] = yb[trial % nbar];
            } else if (nbar > 0 && kind == 2) { // inside the floor of a bar
                y[0] = xb[trial % nbar] + u.in(-3e-4, 3e-4);
                y[1] = yb[trial % nbar] + u.in(-3e-4, 3e-4);
            } else if (kind == 3) {
                y[trial % 4] = NAN;
            } else if (kind == 4) { // a trial state beyond the bound
                y[0] = 0.9999e100;
                y[2] = 1.0e99;
            }
            const double h = kind == 5 ? 0.5 : 0.01;
            double a[4], b[4];
            std::memcpy(a, y, sizeof y);
            std::memcpy(b, y, sizeof y);
            divergence da, db;
            const bool ra = runge(f, 4, h, 0.25, a, da) == step_status::ok;
            const bool rb = ref_runge(f, 4, h, 0.25, b, db);
            ASSERT_EQ(ra, rb) << "nbar " << nbar << " trial " << trial;
            for (int j = 0; j < 4; ++j)
                ASSERT_EQ(bits(a[j]), bits(b[j]))
                    << "nbar " << nbar << " trial " << trial << " component " << j;
            if (!ra) {
                ++diverged;
                EXPECT_EQ(da.j, db.j);
                EXPECT_EQ(bits(da.t), bits(db.t));
                EXPECT_EQ(bits(da.value), bits(db.value));
            }
            double ga[4], gb[4];
            const bool sa = dgl(f, 4, 0.0, y, ga, da);
            const bool sb = ref_dgl(f, 4, 0.0, y, gb, db);
            ASSERT_EQ(sa, sb);
            for (int j = 0; sa && j < 4; ++j)
                ASSERT_EQ(bits(ga[j]), bits(gb[j])) << "nbar " << nbar << " trial " << trial;
        }
    }
    EXPECT_GT(diverged, 0); // the divergence path was taken
}

TEST(ForceLawExact, StepsMatchThePlainLoopBitForBit) {
    const every_path every;
    for (simd_path path : every.paths) {
        use_simd_path(path);
        SCOPED_TRACE(simd_path_name(path));
        steps_match_the_plain_loop();
    }
}

// The general step, for counts other than four, is unchanged.
TEST(ForceLawExact, OtherEquationCountsMatchToo) {
    double xb[3] = {0.05, 0.05, 0.3}, yb[3] = {-0.5, 0.5, 0.0};
    const force_field f{0.002, 3, xb, yb};
    for (int nf = 0; nf <= nfmax; ++nf) {
        double a[nfmax], b[nfmax];
        for (int j = 0; j < nfmax; ++j)
            a[j] = b[j] = 0.1 * (j + 1) - 0.4;
        divergence da, db;
        ASSERT_EQ(runge(f, nf, 0.01, 0.0, a, da) == step_status::ok,
                  ref_runge(f, nf, 0.01, 0.0, b, db));
        for (int j = 0; j < nfmax; ++j)
            EXPECT_EQ(bits(a[j]), bits(b[j])) << "nf " << nf << " component " << j;
    }
}

} // namespace
