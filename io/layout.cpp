// Fixed-column number fields and the three line layouts built from them.
//
// A real field needs |v| rounded to six significant digits, correctly. The
// library's conversion (std::to_chars) does that but is slow, so most values
// take one of two fast paths that give the same digits:
//
// - |v| below 1e6 (down to 1e-22): |v| = m * 2^b with an integer m of 53 bits,
//   and |v| * 10^j = m * 5^j * 2^(b + j) is computed exactly, as a 128-bit
//   product shifted right; j = 5 - k, k the exponent of the leading digit,
//   puts the six digits in its integer part. Rounding that to nearest is
//   exact; only a tie (an exactly representable half) goes to the library,
//   which settles ties its own way.
// - |v| from 1e6 up to 1e33: |v| / 10^(k-5) in long double (64-bit
//   significand), with an exactly representable divisor and so a single
//   rounding of relative size at most 2^-64. Unless the quotient lies within
//   2^-30 of a half-integer, that rounding cannot move it across one, and
//   rounding it to an integer gives the correctly rounded digits; values that
//   close go to the library.
//
// Everything else (subnormals, larger and smaller exponents) goes to the
// library.
#include "layout.h"

#include <bit>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <limits>

namespace {

// "00" to "99".
constexpr char two_digits[201] = "00010203040506070809"
                                 "10111213141516171819"
                                 "20212223242526272829"
                                 "30313233343536373839"
                                 "40414243444546474849"
                                 "50515253545556575859"
                                 "60616263646566676869"
                                 "70717273747576777879"
                                 "80818283848586878889"
                                 "90919293949596979899";

// "E-99" .. "E+99", the exponent part of a field with a two-digit exponent.
struct exponent_texts {
    char text[199][4];
    constexpr exponent_texts() : text() {
        for (int e = -99; e <= 99; ++e) {
            const int ae = e < 0 ? -e : e;
            char* t = text[e + 99];
            t[0] = 'E';
            t[1] = e < 0 ? '-' : '+';
            t[2] = static_cast<char>('0' + ae / 10);
            t[3] = static_cast<char>('0' + ae % 10);
        }
    }
};
constexpr exponent_texts exponents;

// Writes the 15 columns of a finite real with -99 <= e <= 99: two blanks, the
// sign or a blank, "0.", the six digits of n (100000..999999, or 0 for zero)
// and the exponent part.
inline char* put_field(char* p, bool negative, std::uint32_t n, int e) {
    // Eight bytes, of which the last three are overwritten by the digits.
    std::memcpy(p, negative ? "  -0.   " : "   0.   ", 8);
    std::memcpy(p + 5, two_digits + 2 * (n / 10000), 2);
    std::memcpy(p + 7, two_digits + 2 * (n / 100 % 100), 2);
    std::memcpy(p + 9, two_digits + 2 * (n % 100), 2);
    std::memcpy(p + 11, exponents.text[e + 99], 4);
    return p + real_width;
}

// The same for any exponent: beyond two digits the sign takes the place of
// the E and is followed by three digits.
inline char* put_real(char* p, bool negative, std::uint32_t n, int e) {
    if (e >= -99 && e <= 99) return put_field(p, negative, n, e);
    put_field(p, negative, n, 0);
    const int ae = e < 0 ? -e : e;
    p[11] = e < 0 ? '-' : '+';
    p[12] = static_cast<char>('0' + ae / 100);
    std::memcpy(p + 13, two_digits + 2 * (ae % 100), 2);
    return p + real_width;
}

// Six significant digits n of a > 0 and its exponent e (a ~ 0.n * 10^e),
// through the library's correctly rounded conversion. "d.ddddde+XX": the
// carry into a seventh digit is already folded into the exponent.
[[gnu::noinline]] void digits_exact(double a, std::uint32_t& n, int& e) {
    char tmp[32];
    const char* end = std::to_chars(tmp, tmp + sizeof tmp, a, std::chars_format::scientific, 5).ptr;
    n = static_cast<std::uint32_t>(tmp[0] - '0');
    for (int i = 2; i < 7; ++i)
        n = n * 10 + static_cast<std::uint32_t>(tmp[i] - '0');
    int x = 0;
    const char* q = tmp + 9; // after "d.ddddde" and the sign
    while (q < end)
        x = x * 10 + (*q++ - '0');
    e = (tmp[8] == '-' ? -x : x) + 1;
}

// 10^0 .. 10^27 are exact in a 64-bit significand, 5^0 .. 5^27 in 64 bits.
constexpr int max_power = 27;

struct power_tables {
    long double ten[max_power + 1];
    std::uint64_t five[max_power + 1];
    constexpr power_tables() : ten(), five() {
        long double t = 1.0L;
        std::uint64_t f = 1;
        for (int i = 0; i <= max_power; ++i) {
            ten[i] = t;
            five[i] = f;
            t *= 10.0L;
            f *= 5;
        }
    }
};
constexpr power_tables powers;

// The decimal exponent k of the leading digit (10^k <= a < 10^(k+1)) that
// the fast paths take: 5 - 27 to 5 + 27, the powers 10^(5-k) being exact.
constexpr int kmin = 5 - max_power;
constexpr int kmax = 5 + max_power;

// The bit patterns of 10^k as doubles (near enough), k from kmin to
// kmax + 1. Positive doubles order as their bit patterns do; the comparison
// with these gives a first guess of k, right except next to a power of ten,
// where the scaled value shows the miss and the guess is corrected.
constexpr double approx_ten(int k) {
    if (k < 0) return static_cast<double>(1.0L / powers.ten[-k]);
    if (k <= max_power) return static_cast<double>(powers.ten[k]);
    return static_cast<double>(powers.ten[max_power] * powers.ten[k - max_power]);
}
struct thresholds {
    std::uint64_t bits[kmax - kmin + 2];
    constexpr thresholds() : bits() {
        for (int k = kmin; k <= kmax + 1; ++k)
            bits[k - kmin] = std::bit_cast<std::uint64_t>(approx_ten(k));
    }
};
constexpr thresholds tens;

// 5^j shifted left until its leading bit is bit 63 (exact: 5^j < 2^64), and
// the shift.
struct normalized_fives {
    std::uint64_t f[max_power + 1];
    int lz[max_power + 1];
    constexpr normalized_fives() : f(), lz() {
        for (int j = 0; j <= max_power; ++j) {
            lz[j] = std::countl_zero(powers.five[j]);
            f[j] = powers.five[j] << lz[j];
        }
    }
};
constexpr normalized_fives fives;

using u128 = unsigned __int128;

// Outcome of rounding a * 10^(5-k) to an integer.
enum class rounding { low, ok, high, tie };

// For a = m * 2^(be-63), m with its leading bit at 63, and kmin <= k <= 5:
// the exact product a * 10^j, j = 5 - k, is p * 2^-sh with the 128-bit
// integer p = m * 5^j * 2^lz (lz the shift of 5^j above) and
// sh = 63 + lz - j - be. p has its leading bit at 126 or 127, and with
// 1e4 <= a * 10^j < 1e7 (k right or one off) 103 <= sh <= 114: the integer
// part and the half bit lie in the high 64 bits of p. n is the integer part
// rounded to nearest. low / high: the integer part has fewer / more than
// six digits, so k is one too large / too small.
inline rounding round_exact(std::uint64_t m, int tz, int be, int k, std::uint32_t& n) {
    const int j = 5 - k;
    const u128 p = static_cast<u128>(m) * fives.f[j];
    const int sh = 63 + fives.lz[j] - j - be;
    const std::uint64_t twice = static_cast<std::uint64_t>(p >> 64) >> (sh - 65); // floor(2 a 10^j)
    const std::uint64_t whole = twice >> 1;
    if (whole < 100000) return rounding::low;
    if (whole >= 1000000) return rounding::high;
    // A fraction of exactly one half: the half bit set and nothing below it.
    // 5^j is odd, so the zero bits at the bottom of p are those of m and lz.
    if ((twice & 1) != 0 && tz + fives.lz[j] >= sh - 1) return rounding::tie;
    n = static_cast<std::uint32_t>((twice + 1) >> 1);
    return rounding::ok;
}

// Digits and exponent of a = m * 2^(be-63), 10^kmin <= a < 1e6 roughly (k is
// the guess); false for a tie.
inline bool digits_small(std::uint64_t m, int be, int k, std::uint32_t& n, int& e) {
    const int tz = std::countr_zero(m);
    rounding r = round_exact(m, tz, be, k, n);
    if (r == rounding::low) {
        if (k == kmin) return false;
        r = round_exact(m, tz, be, --k, n);
    } else if (r == rounding::high) {
        if (k == 5) return false;
        r = round_exact(m, tz, be, ++k, n);
    }
    if (r != rounding::ok) return false;
    e = k + 1;
    if (n == 1000000) { // the carry into a seventh digit
        n = 100000;
        e = k + 2;
    }
    return true;
}

// The division of large values works where long double carries a 64-bit
// significand.
constexpr bool large_path = std::numeric_limits<long double>::digits == 64;

// a / 10^(k-5), rounded once to long double.
inline long double divided(double a, int k) {
    return static_cast<long double>(a) / powers.ten[k - 5];
}

// Digits and exponent of a, 1e6 <= a < 10^(kmax+1) roughly (k is the guess,
// 5 < k <= kmax); false when the value must go to the library.
[[gnu::noinline]] bool digits_large(double a, int k, std::uint32_t& n, int& e) {
    if (!large_path) return false;
    long double s = divided(a, k);
    // The exact a / 10^(k-5) lies in [1e5, 1e6) for the right k, and the
    // rounding keeps it in [1e5, 1e6]; outside, the guess was one off. At
    // 1e5 and 1e6 both neighbouring k give the same field.
    if (s < 1.0e5L) {
        if (--k == 5) return false;
        s = divided(a, k);
    } else if (s > 1.0e6L) {
        if (++k > kmax) return false;
        s = divided(a, k);
    }
    if (s < 1.0e5L || s > 1.0e6L) return false;
    // Adding 2^63 leaves no fraction bits: r is s rounded to an integer.
    constexpr long double big = 9223372036854775808.0L; // 2^63
    const long double r = (s + big) - big;
    const long double frac = s - r; // exact, in [-1/2, 1/2]
    constexpr long double margin = 0.5L - 0x1p-30L;
    if (frac > margin || frac < -margin) return false;
    n = static_cast<std::uint32_t>(static_cast<double>(r)); // exact: r <= 1e6
    e = k + 1;
    if (n == 1000000) {
        n = 100000;
        e = k + 2;
    }
    return true;
}

// The guess of the leading digit's exponent k for the bits of |v|:
// floor(be * log10(2)) (exact for |be| < 1650) is k or one less, the table of
// powers decides. Outside kmin..kmax the guess is left unrefined.
inline int guess_k(std::uint64_t abs_bits) {
    // |v| = 1.f * 2^be; a subnormal gives be = -1023, far below kmin.
    const int be = static_cast<int>(abs_bits >> 52) - 1023;
    const int k = (be * 78913) >> 18;
    if (k < kmin || k > kmax) return k;
    return k + (abs_bits >= tens.bits[k + 1 - kmin]);
}

// The normalized significand m (leading bit 63) of a normal |v|.
inline std::uint64_t significand(std::uint64_t abs_bits) {
    return (abs_bits << 11) | (std::uint64_t{1} << 63);
}

// The field of a finite, nonzero value by whichever path gives its digits:
// abs_bits are the bits of |v|.
[[gnu::noinline]] char* put_other(char* p, bool negative, std::uint64_t abs_bits) {
    const double a = std::bit_cast<double>(abs_bits);
    const int k = guess_k(abs_bits);
    const int be = static_cast<int>(abs_bits >> 52) - 1023;
    std::uint32_t n = 0;
    int e = 0;
    const bool done = k >= kmin && (k <= 5 ? digits_small(significand(abs_bits), be, k, n, e)
                                           : k <= kmax && digits_large(a, k, n, e));
    if (!done) digits_exact(a, n, e);
    return put_real(p, negative, n, e);
}

} // namespace

char* put_i5(char* p, int v) {
    if (v > 99999 || v < -9999) {
        std::memcpy(p, "*****", 5);
        return p + 5;
    }
    const unsigned u = v < 0 ? static_cast<unsigned>(-v) : static_cast<unsigned>(v);
    // All five digits, leading zeros included, then blanks (and the sign)
    // over the leading zeros.
    char d[5];
    d[0] = static_cast<char>('0' + u / 10000);
    std::memcpy(d + 1, two_digits + 2 * (u / 100 % 100), 2);
    std::memcpy(d + 3, two_digits + 2 * (u % 100), 2);
    const int lead = 4 - (u >= 10) - (u >= 100) - (u >= 1000) - (u >= 10000);
    for (int i = 0; i < lead; ++i)
        d[i] = ' ';
    if (v < 0) d[lead - 1] = '-'; // u <= 9999, so lead >= 1
    std::memcpy(p, d, 5);
    return p + 5;
}

char* put_e15(char* p, double v) {
    const std::uint64_t bits = std::bit_cast<std::uint64_t>(v);
    const bool negative = (bits >> 63) != 0;
    const std::uint64_t abs_bits = bits & ~(std::uint64_t{1} << 63);
    constexpr std::uint64_t inf_bits = std::uint64_t{0x7ff} << 52;
    if (abs_bits >= inf_bits) {
        std::memcpy(p,
                    abs_bits > inf_bits ? "            NaN"
                    : negative          ? "      -Infinity"
                                        : "       Infinity",
                    15);
        return p + 15;
    }
    if (abs_bits == 0) return put_field(p, negative, 0, 0);
    // The common case, a first guess of k that is right and no tie, inline;
    // everything else in put_other.
    const int k = guess_k(abs_bits);
    if (k < kmin || k > 5) return put_other(p, negative, abs_bits);
    const std::uint64_t m = significand(abs_bits);
    const int be = static_cast<int>(abs_bits >> 52) - 1023;
    std::uint32_t n;
    if (round_exact(m, std::countr_zero(m), be, k, n) != rounding::ok || n == 1000000)
        return put_other(p, negative, abs_bits);
    return put_field(p, negative, n, k + 1);
}

char* put_i5_4e15(char* p, int i, const double* v, int n) {
    p = put_i5(p, i);
    for (int j = 0; j < n; ++j)
        p = put_e15(p, v[j]);
    *p++ = '\n';
    return p;
}

char* put_header(char* p, int it, double t, int nmax) {
    *p++ = '#';
    p = put_i5(p, it);
    p = put_e15(p, t);
    p = put_i5(p, nmax);
    *p++ = '\n';
    return p;
}

char* put_4e15(char* p, const double* v, int n) {
    for (int j = 0; j < n; ++j)
        p = put_e15(p, v[j]);
    *p++ = '\n';
    return p;
}
