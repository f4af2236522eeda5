// The exact fast x^1.5 and several particles stepped side by side.
//
// x^1.5 is x sqrt(x). With s = sqrt(x), correctly rounded, the product x s is
// formed exactly as p + e (p the rounded product, e its error), and the
// residual r = x - s s, which is a double exactly when s is the rounded root.
// Then sqrt(x) = s sqrt(1 + r/s^2), and with c = s r / 2,
//
//     x^1.5 = p + e + c + err,   |err| < 2^-102 x^1.5.
//
// (|r/s^2| < 2^-51.9; c stands for x r / (2 s) = c (1 + r/s^2) with one
// rounding of its own, so the first-order term is off by 3 2^-53 |c| <
// 2^-104.4 x^1.5; the second-order term r^2/(8 s^4) x s is below 2^-106 x^1.5;
// w = e + c rounds once more, by less than 2^-104 x^1.5.) The estimate is
// R = p + w rounded, and t = (p - R) + w tells how far the estimate lies from
// R: p - R is exact (Sterbenz), the sum rounds by 2^-53 |t| at most. So
// |x^1.5 - R| < |t| + 2^-47 ulp(R).
//
// R is kept only when |t| <= L(x) ulp(R) and R is no power of two, so that
// ulp(R) is the spacing of the doubles on both sides and x^1.5 lies in R's
// binade. Then x^1.5 is within L(x) + 2^-47 ulp of R and at least
// 1 - L(x) - 2^-47 ulp from every other double; whenever std::pow's error at
// x is below that, the only double pow can return is R, and a kept result is
// pow's result.
//
// The margin. glibc's pow forms y log(x) in extended precision and takes exp
// of it. Its own error analysis states the worst case as
//
//     ulperr_exp + |y log x|max relerr_log 2^53 = 0.54 ulp,
//
// with relerr_log, the relative error of its log, 1.3 2^-68 (1.5 2^-68
// without fused multiply-add) and ulperr_exp, the error of its exp including
// the final rounding, 0.509 ulp (0.511 without) -- the 0.54 taking |y log x|
// up to 1024 ln 2, the largest argument with a finite result. A relative
// error d in the argument of exp is a relative error d in the result, at most
// d 2^53 ulp. For y = 1.5 the error of pow at x is therefore below
//
//     B(x) = 0.511 + 1.5 |ln x| 1.5 2^-68 2^53 ulp,
//
// taking the larger figures of both builds of the library. Three ranges of x:
//
//   2^-8 <= x <= 2^8 (|ln x| <= 5.55): B < 0.51139, and below 0.51177 even
//       with twice the stated error of log. There L = 1999/4096 and the
//       other doubles lie at least 0.51196 ulp away: 49/2048 of the values
//       go to pow.
//   2^-26 <= x <= 2^26, the rest (|ln x| <= 18.1): B < 0.51224, and below
//       0.51348 even with twice the stated error of log. There L = 249/512
//       and the other doubles lie at least 0.51367 ulp away: 7/256 of the
//       values go to pow.
//   2^-600 <= x <= 2^600, the rest: L = 7/16, the other doubles at least
//       0.5624 ulp away, beyond the 0.54 that bounds pow everywhere: 1/8 of
//       the values go to pow.
//
// Even the narrowest margin, some 0.0006 ulp above B, is 10^11 times the
// error of the estimate. The squared distances of the force law lie inside
// the first range from 0.063 to 16 length units off a bar, and inside the
// second from 1.3 10^-4 to 8000 (nearer, the force is held at its floor
// anyway). The 0.511 of exp alone leaves at least 0.022 of the values to
// pow wherever x lies.
//
// Everything else goes to std::pow: results near the half between two
// doubles, x outside 2^-600 to 2^600 (so that no product, split or residual
// overflows or underflows, and neither do e, c and the threshold: this also
// takes 0, subnormals, negatives, infinities and NaN), and powers of two.
//
// The forms: exact products by fused multiply-add where the CPU has it, by
// Dekker's splitting elsewhere; both give e and r exactly, so every form
// computes the same R and t and makes the same choice.
//
// The lanes: one particle per vector lane, each lane doing the operations of
// runge4 (dynamics.cpp) in the same order; vector arithmetic rounds every
// element as a lone double would be, and the build contracts nothing. The
// lane step answers x^1.5 itself only for 2^-26 <= x < 2^26 (fewer
// operations; it keeps a subset of what pow15 keeps, by the same arithmetic)
// and asks std::pow for the rest once a block of bars is through, so that
// the vector loop never waits for a library call; two groups of lanes go
// through the bars side by side where there are two (two of two lanes on
// SSE2, two of four in runge_lanes_wide with AVX2, four of eight with
// AVX-512), each bar's root formed a
// bar ahead of its estimate, so that the long latencies of roots and
// divisions overlap.
#include "lanes.h"

#include "force_law.h"

#include <bit>
#include <cmath>
#include <cstdint>

#if defined(__x86_64__)
#include <immintrin.h>
#endif
#if defined(__x86_64__) && defined(__GLIBC__)
#include <dlfcn.h>
#endif

namespace {

using power_function = double (*)(double, double);

double library_pow(double x, double y) {
    return std::pow(x, y);
}

// std::pow without the wrapper glibc puts around it. glibc's pow calls its
// core (the one its builds with and without fused multiply-add provide, the
// same the wrapper reaches) and then only looks at the result, to set errno
// for an overflow, an underflow or a domain error; it returns the core's
// result as it is. The core stays exported as __pow_finite for the
// programs built against the releases that had it, so the bits are those of
// std::pow for every argument, at some 13 % less time per call. Elsewhere,
// or where the name is not found, std::pow itself.
power_function find_pow_core() {
#if defined(__x86_64__) && defined(__GLIBC__)
    if (void* core = dlvsym(RTLD_DEFAULT, "__pow_finite", "GLIBC_2.15"))
        return reinterpret_cast<power_function>(core);
#endif
    return library_pow;
}

// std::pow's result, for the values near a halfway point.
const power_function pow_core = find_pow_core();

// The range of x in which the estimate is trusted.
constexpr double fast_min = 0x1p-600;
constexpr double fast_max = 0x1p600;
// The range of x with the narrower margin, and the one with the narrowest.
constexpr double tight_min = 0x1p-26;
constexpr double tight_max = 0x1p26;
constexpr double inner_min = 0x1p-8;
constexpr double inner_max = 0x1p8;
// L ulp(R) = E * L * 2^-52, E being R with its fraction bits cleared: L is
// 7/16 in the trusted range, 249/512 in the narrower one and 1999/4096 in the
// narrowest.
constexpr double near_limit = 0x1.cp-54;
constexpr double tight_limit = 0x1.f2p-54;
constexpr double inner_limit = 0x1.f3cp-54;
// The lane step tests the narrower range on the upper 32 bits of x, as
// 2^-26 <= x < 2^26 (those bits of 2^26 and 2^-26 are the exponents, the rest
// zero): high - high(2^-26) below high(2^26) - high(2^-26) unsigned, that is
// high + narrow_bias below narrow_span as signed 32-bit integers.
constexpr int narrow_bias = static_cast<int>(0x80000000u - 0x3e500000u);
constexpr int narrow_span = static_cast<int>(0x41900000u - 0x3e500000u + 0x80000000u);
constexpr std::uint64_t exponent_bits = 0x7ff0000000000000ULL;
// Dekker's splitting constant 2^27 + 1.
constexpr double veltkamp = 134217729.0;

// The weights of the step. With fused multiply-add, a / b for b = 3 and 6
// is formed without a division, to the same bits, for 2^-1000 <= |a| <=
// 2^1000 (other values, zeros among them, are divided):
//
//     q0 = a y,  r = a - q0 b (exact, fused),  q = q0 + r y (fused),
//
// y = 1/b rounded. Take b = 3 (b = 6 scales every quantity by 2 exactly).
// y = (1 - 2^-54)/3, so a y lies within 2^-54 |a/3| < ulp/2 of a/3 (ulp:
// the spacing of the doubles in the binade [2^e, 2^(e+1)) of a/3), and q0
// within 1 ulp. Then a - 3 q0 is a multiple of ulp/2 (q0's spacing at least,
// a's 4 ulp) below 3 ulp in magnitude: a double, and the fused operation
// gives it exactly (the range keeps it clear of the subnormals). So
// q0 + r y = a/3 - (a/3 - q0) 2^-54 lies within 2^-54 ulp of a/3. And
// a/3 is never that close to the half between two doubles: with a/3 in
// [2^e, 2^(e+1)) and a midpoint m = (2k + 1) 2^(e-53), a - 3m is an odd
// multiple of 2^(e-53) (a is a multiple of 2^(e-51)), so |a/3 - m| >=
// ulp/6 (and 2^e itself lies 2^-54 ulp above the midpoint below it, far
// more than the error). Rounded once, q0 + r y gives the double nearest
// a/3: a / 3. The same holds for 6, whose y is that of 3 halved: every
// quantity is that of a/2 divided by 3, doubled exactly.
constexpr double quotient_min = 0x1p-1000;
constexpr double quotient_max = 0x1p1000;

// The estimate from s = sqrt(x), p + e = x s and r = x - s s (all exact):
// true with R when R is certain to be std::pow's result.
inline bool settle(double x, double s, double p, double e, double r, double& R) {
    const double c = s * r * 0.5;
    const double w = e + c;
    R = p + w;
    const double t = (p - R) + w;
    const double E = std::bit_cast<double>(std::bit_cast<std::uint64_t>(R) & exponent_bits);
    const double L = x >= inner_min && x <= inner_max   ? inner_limit
                     : x >= tight_min && x <= tight_max ? tight_limit
                                                        : near_limit;
    return x >= fast_min && x <= fast_max && std::fabs(t) <= E * L && R != E;
}

inline double high_half(double a) {
    const double t = a * veltkamp;
    return t - (t - a);
}

// a b - p exactly, for p = a b rounded (Dekker).
inline double product_error(double a, double b, double p) {
    const double ah = high_half(a), al = a - ah;
    const double bh = high_half(b), bl = b - bh;
    return al * bl - (((p - ah * bh) - al * bh) - ah * bl);
}

// pow15 in plain C++ for every CPU: Dekker's exact products.
double pow15_plain(double x) {
    if (!(x >= fast_min && x <= fast_max)) return std::pow(x, 1.5);
    const double s = std::sqrt(x);
    const double p = x * s;
    const double e = product_error(x, s, p);
    const double ss = s * s;
    const double r = (x - ss) - product_error(s, s, ss); // x - ss is exact (Sterbenz)
    double R;
    if (settle(x, s, p, e, r, R)) return R;
    return pow_core(x, 1.5);
}

void pow15_n_plain(const double* x, double* out, int n) {
    for (int i = 0; i < n; ++i)
        out[i] = pow15_plain(x[i]);
}

// One particle after another through runge.
unsigned runge_lanes_plain(const force_field& f, double h, double t, double* y, int n,
                           divergence* div) {
    unsigned bad = 0;
    for (int l = 0; l < n; ++l)
        if (runge(f, 4, h, t, y + 4 * l, div[l]) != step_status::ok) bad |= 1u << l;
    return bad;
}

// One particle after another through dgl.
void accelerations_plain(const force_field& f, const double* x, const double* y, int n,
                         unsigned live, double* ax, double* ay) {
    for (int l = 0; l < n; ++l) {
        if (!(live >> l & 1u)) continue;
        const double s[4] = {x[l], y[l], 0.0, 0.0};
        double d[4];
        divergence unused;
        dgl(f, 0, 0.0, s, d, unused);
        ax[l] = d[2];
        ay[l] = d[3];
    }
}

} // namespace

#if defined(__x86_64__)

// The vector forms: lanes_kernel.inc written once over a vector type V of
// width lanes and a few primitives, compiled for SSE2 and for AVX2 with FMA.
namespace sse2 {
namespace {

#define LANES_TARGET
using V = __m128d;
constexpr int width = 2;

LANES_TARGET inline V splat(double d) {
    return _mm_set1_pd(d);
}
LANES_TARGET inline V load(const double* p) {
    return _mm_loadu_pd(p);
}
// *p in every lane.
LANES_TARGET inline V broadcast(const double* p) {
    return _mm_load1_pd(p);
}
LANES_TARGET inline void store(double* p, V v) {
    _mm_storeu_pd(p, v);
}
LANES_TARGET inline V vsqrt(V v) {
    return _mm_sqrt_pd(v);
}
LANES_TARGET inline V vabs(V v) {
    return _mm_andnot_pd(_mm_set1_pd(-0.0), v);
}
// a > b ? a : b, element by element (b when either is NaN).
LANES_TARGET inline V vmax(V a, V b) {
    return _mm_max_pd(a, b);
}
// a < b ? a : b, element by element (b when either is NaN).
LANES_TARGET inline V vmin(V a, V b) {
    return _mm_min_pd(a, b);
}
LANES_TARGET inline V exponent_of(V v) {
    return _mm_and_pd(v, _mm_castsi128_pd(_mm_set1_epi64x(static_cast<long long>(exponent_bits))));
}
LANES_TARGET inline V high_half(V a) {
    const V t = a * splat(veltkamp);
    return t - (t - a);
}
// p + e = a b exactly (Dekker).
LANES_TARGET inline void exact_product(V a, V b, V& p, V& e) {
    p = a * b;
    const V ah = high_half(a), al = a - ah;
    const V bh = high_half(b), bl = b - bh;
    e = al * bl - (((p - ah * bh) - al * bh) - ah * bl);
}
// x - s s exactly, for s the rounded square root of x: with s = sh + sl
// split as above, x - sh sh is exact (Sterbenz), and so is the difference
// with 2 sh sl (exact itself), a multiple of ulp(s) 2^-24 ulp(s) below
// 2^3 s ulp(s) in magnitude; the last difference is x - s s, a double.
LANES_TARGET inline V exact_residual(V x, V s) {
    const V sh = high_half(s), sl = s - sh;
    return ((x - sh * sh) - (sh + sh) * sl) - sl * sl;
}
// The lanes with lo <= x <= hi (all ones), the others all zeros.
LANES_TARGET inline V within(V x, double lo, double hi) {
    return _mm_and_pd(_mm_cmpge_pd(x, splat(lo)), _mm_cmple_pd(x, splat(hi)));
}
// m ? a : b, lane by lane, for a mask m from within.
LANES_TARGET inline V select(V m, V a, V b) {
    return _mm_or_pd(_mm_and_pd(m, a), _mm_andnot_pd(m, b));
}
// The lanes with 2^-26 <= x < 2^26, for kept: only the sign bit of each lane
// is set as a mask (the upper 32 bits all ones or zeros, the lower ones
// arbitrary).
LANES_TARGET inline V in_narrow(V x) {
    const __m128i h = _mm_add_epi32(_mm_castpd_si128(x), _mm_set1_epi32(narrow_bias));
    return _mm_castsi128_pd(_mm_cmpgt_epi32(_mm_set1_epi32(narrow_span), h));
}
// The lanes whose estimate R is kept (see settle): in (from within or
// in_narrow), |t| <= limit and R no power of two.
LANES_TARGET inline unsigned kept(V in, V t, V limit, V R, V E) {
    const V near = _mm_and_pd(_mm_cmple_pd(vabs(t), limit), _mm_cmpneq_pd(R, E));
    return static_cast<unsigned>(_mm_movemask_pd(_mm_and_pd(in, near)));
}
// The lanes whose magnitude exceeds the divergence bound (not NaN).
LANES_TARGET inline unsigned beyond(V v) {
    return static_cast<unsigned>(_mm_movemask_pd(_mm_cmpgt_pd(vabs(v), splat(divergence_bound))));
}
// The lanes where any of a, b, c, d does.
LANES_TARGET inline unsigned beyond_any(V a, V b, V c, V d) {
    const V bound = splat(divergence_bound);
    const V ab = _mm_or_pd(_mm_cmpgt_pd(vabs(a), bound), _mm_cmpgt_pd(vabs(b), bound));
    const V cd = _mm_or_pd(_mm_cmpgt_pd(vabs(c), bound), _mm_cmpgt_pd(vabs(d), bound));
    return static_cast<unsigned>(_mm_movemask_pd(_mm_or_pd(ab, cd)));
}
// The states of width particles, one after another at y (x, y, vx, vy each),
// as four columns: c[j] holds component j of every particle.
LANES_TARGET inline void load_columns(const double* y, V (&c)[4]) {
    const V a = load(y), b = load(y + 2), d = load(y + 4), e = load(y + 6);
    c[0] = _mm_unpacklo_pd(a, d);
    c[1] = _mm_unpackhi_pd(a, d);
    c[2] = _mm_unpacklo_pd(b, e);
    c[3] = _mm_unpackhi_pd(b, e);
}
// The reverse of load_columns.
LANES_TARGET inline void store_columns(double* y, const V (&c)[4]) {
    store(y, _mm_unpacklo_pd(c[0], c[1]));
    store(y + 2, _mm_unpacklo_pd(c[2], c[3]));
    store(y + 4, _mm_unpackhi_pd(c[0], c[1]));
    store(y + 6, _mm_unpackhi_pd(c[2], c[3]));
}
// The lanes with before <= line < after.
LANES_TARGET inline unsigned crossing(V before, V after, double line) {
    const V l = splat(line);
    return static_cast<unsigned>(
        _mm_movemask_pd(_mm_and_pd(_mm_cmple_pd(before, l), _mm_cmplt_pd(l, after))));
}
// a / b (b being 3 or 6): without fused multiply-add, the division itself.
LANES_TARGET inline V quotient(V a, V b, V, unsigned&) {
    return a / b;
}

#include "lanes_kernel.inc"
#undef LANES_TARGET

} // namespace
} // namespace sse2

namespace avx2 {
namespace {

#define LANES_TARGET __attribute__((target("avx2,fma")))
using V = __m256d;
constexpr int width = 4;

LANES_TARGET inline V splat(double d) {
    return _mm256_set1_pd(d);
}
LANES_TARGET inline V load(const double* p) {
    return _mm256_loadu_pd(p);
}
LANES_TARGET inline V broadcast(const double* p) {
    return _mm256_broadcast_sd(p);
}
LANES_TARGET inline void store(double* p, V v) {
    _mm256_storeu_pd(p, v);
}
LANES_TARGET inline V vsqrt(V v) {
    return _mm256_sqrt_pd(v);
}
LANES_TARGET inline V vabs(V v) {
    return _mm256_andnot_pd(_mm256_set1_pd(-0.0), v);
}
LANES_TARGET inline V vmax(V a, V b) {
    return _mm256_max_pd(a, b);
}
LANES_TARGET inline V vmin(V a, V b) {
    return _mm256_min_pd(a, b);
}
LANES_TARGET inline V exponent_of(V v) {
    return _mm256_and_pd(
        v, _mm256_castsi256_pd(_mm256_set1_epi64x(static_cast<long long>(exponent_bits))));
}
// p + e = a b exactly: the fused product rounds a b - p once, and it is a
// double.
LANES_TARGET inline void exact_product(V a, V b, V& p, V& e) {
    p = a * b;
    e = _mm256_fmsub_pd(a, b, p);
}
LANES_TARGET inline V exact_residual(V x, V s) {
    return _mm256_fnmadd_pd(s, s, x);
}
LANES_TARGET inline V within(V x, double lo, double hi) {
    return _mm256_and_pd(_mm256_cmp_pd(x, splat(lo), _CMP_GE_OQ),
                         _mm256_cmp_pd(x, splat(hi), _CMP_LE_OQ));
}
LANES_TARGET inline V select(V m, V a, V b) {
    return _mm256_blendv_pd(b, a, m);
}
LANES_TARGET inline V in_narrow(V x) {
    const __m256i h = _mm256_add_epi32(_mm256_castpd_si256(x), _mm256_set1_epi32(narrow_bias));
    return _mm256_castsi256_pd(_mm256_cmpgt_epi32(_mm256_set1_epi32(narrow_span), h));
}
LANES_TARGET inline unsigned kept(V in, V t, V limit, V R, V E) {
    const V near =
        _mm256_and_pd(_mm256_cmp_pd(vabs(t), limit, _CMP_LE_OQ), _mm256_cmp_pd(R, E, _CMP_NEQ_OQ));
    return static_cast<unsigned>(_mm256_movemask_pd(_mm256_and_pd(in, near)));
}
LANES_TARGET inline unsigned beyond(V v) {
    return static_cast<unsigned>(
        _mm256_movemask_pd(_mm256_cmp_pd(vabs(v), splat(divergence_bound), _CMP_GT_OQ)));
}
LANES_TARGET inline unsigned beyond_any(V a, V b, V c, V d) {
    const V bound = splat(divergence_bound);
    const V ab = _mm256_or_pd(_mm256_cmp_pd(vabs(a), bound, _CMP_GT_OQ),
                              _mm256_cmp_pd(vabs(b), bound, _CMP_GT_OQ));
    const V cd = _mm256_or_pd(_mm256_cmp_pd(vabs(c), bound, _CMP_GT_OQ),
                              _mm256_cmp_pd(vabs(d), bound, _CMP_GT_OQ));
    return static_cast<unsigned>(_mm256_movemask_pd(_mm256_or_pd(ab, cd)));
}
// Four particles' rows to columns: a 4 x 4 transposition.
LANES_TARGET inline void transpose(V r0, V r1, V r2, V r3, V (&c)[4]) {
    const V t0 = _mm256_unpacklo_pd(r0, r1), t1 = _mm256_unpackhi_pd(r0, r1);
    const V t2 = _mm256_unpacklo_pd(r2, r3), t3 = _mm256_unpackhi_pd(r2, r3);
    c[0] = _mm256_permute2f128_pd(t0, t2, 0x20);
    c[1] = _mm256_permute2f128_pd(t1, t3, 0x20);
    c[2] = _mm256_permute2f128_pd(t0, t2, 0x31);
    c[3] = _mm256_permute2f128_pd(t1, t3, 0x31);
}
LANES_TARGET inline void load_columns(const double* y, V (&c)[4]) {
    transpose(load(y), load(y + 4), load(y + 8), load(y + 12), c);
}
LANES_TARGET inline void store_columns(double* y, const V (&c)[4]) {
    V r[4];
    transpose(c[0], c[1], c[2], c[3], r);
    for (int j = 0; j < 4; ++j)
        store(y + 4 * j, r[j]);
}
LANES_TARGET inline unsigned crossing(V before, V after, double line) {
    const V l = splat(line);
    return static_cast<unsigned>(_mm256_movemask_pd(
        _mm256_and_pd(_mm256_cmp_pd(before, l, _CMP_LE_OQ), _mm256_cmp_pd(l, after, _CMP_LT_OQ))));
}
// a / b for b = 3 or 6 and inv = 1 / b rounded, correctly rounded where
// 2^-1000 <= |a| <= 2^1000 (see divided_by_weight); the other lanes are
// added to odd.
LANES_TARGET inline V quotient(V a, V b, V inv, unsigned& odd) {
    const V q0 = a * inv;
    const V r = _mm256_fnmadd_pd(q0, b, a); // a - q0 b, exact
    odd |= static_cast<unsigned>(_mm256_movemask_pd(within(vabs(a), quotient_min, quotient_max))) ^
           0xfu;
    return _mm256_fmadd_pd(r, inv, q0);
}

#include "lanes_kernel.inc"

// pow15 of one value: the plain form with fused products.
LANES_TARGET double pow15_one(double x) {
    if (!(x >= fast_min && x <= fast_max)) return std::pow(x, 1.5);
    const double s = std::sqrt(x);
    const double p = x * s;
    const double e = std::fma(x, s, -p);
    const double r = std::fma(-s, s, x);
    double R;
    if (settle(x, s, p, e, r, R)) return R;
    return pow_core(x, 1.5);
}
#undef LANES_TARGET

} // namespace
} // namespace avx2

// Eight lanes. Comparisons give mask registers (M) instead of vectors of all
// ones; the arithmetic is that of the other forms. (GCC 12's AVX-512 headers
// fill the unused source of an intrinsic with an undefined value, which its
// warnings take for an uninitialised variable.)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wunused-function"
namespace avx512 {
namespace {

#define LANES_TARGET __attribute__((target("avx512f,avx512dq,avx2,fma")))
using V = __m512d;
using M = __mmask8;
constexpr int width = 8;

LANES_TARGET inline V splat(double d) {
    return _mm512_set1_pd(d);
}
LANES_TARGET inline V load(const double* p) {
    return _mm512_loadu_pd(p);
}
LANES_TARGET inline V broadcast(const double* p) {
    return _mm512_set1_pd(*p);
}
LANES_TARGET inline void store(double* p, V v) {
    _mm512_storeu_pd(p, v);
}
LANES_TARGET inline V vsqrt(V v) {
    return _mm512_sqrt_pd(v);
}
LANES_TARGET inline V vabs(V v) {
    return _mm512_castsi512_pd(
        _mm512_andnot_si512(_mm512_castpd_si512(_mm512_set1_pd(-0.0)), _mm512_castpd_si512(v)));
}
// As maxpd and minpd of the other forms: b when either is NaN.
LANES_TARGET inline V vmax(V a, V b) {
    return _mm512_max_pd(a, b);
}
LANES_TARGET inline V vmin(V a, V b) {
    return _mm512_min_pd(a, b);
}
LANES_TARGET inline V exponent_of(V v) {
    return _mm512_castsi512_pd(_mm512_and_si512(
        _mm512_castpd_si512(v), _mm512_set1_epi64(static_cast<long long>(exponent_bits))));
}
LANES_TARGET inline void exact_product(V a, V b, V& p, V& e) {
    p = a * b;
    e = _mm512_fmsub_pd(a, b, p);
}
LANES_TARGET inline V exact_residual(V x, V s) {
    return _mm512_fnmadd_pd(s, s, x);
}
LANES_TARGET inline M within(V x, double lo, double hi) {
    return _mm512_cmp_pd_mask(x, splat(lo), _CMP_GE_OQ) &
           _mm512_cmp_pd_mask(x, splat(hi), _CMP_LE_OQ);
}
LANES_TARGET inline V select(M m, V a, V b) {
    return _mm512_mask_blend_pd(m, b, a);
}
// 2^-26 <= x < 2^26: the lanes the test on the upper 32 bits of the other
// forms gives (negatives and NaN outside).
LANES_TARGET inline M in_narrow(V x) {
    return _mm512_cmp_pd_mask(x, splat(tight_min), _CMP_GE_OQ) &
           _mm512_cmp_pd_mask(x, splat(tight_max), _CMP_LT_OQ);
}
LANES_TARGET inline unsigned kept(M in, V t, V limit, V R, V E) {
    const M near = _mm512_mask_cmp_pd_mask(in, vabs(t), limit, _CMP_LE_OQ);
    return _mm512_mask_cmp_pd_mask(near, R, E, _CMP_NEQ_OQ);
}
LANES_TARGET inline unsigned beyond(V v) {
    return _mm512_cmp_pd_mask(vabs(v), splat(divergence_bound), _CMP_GT_OQ);
}
LANES_TARGET inline unsigned beyond_any(V a, V b, V c, V d) {
    const V bound = splat(divergence_bound);
    return _mm512_cmp_pd_mask(vabs(a), bound, _CMP_GT_OQ) |
           _mm512_cmp_pd_mask(vabs(b), bound, _CMP_GT_OQ) |
           _mm512_cmp_pd_mask(vabs(c), bound, _CMP_GT_OQ) |
           _mm512_cmp_pd_mask(vabs(d), bound, _CMP_GT_OQ);
}
LANES_TARGET inline unsigned crossing(V before, V after, double line) {
    const V l = splat(line);
    return _mm512_mask_cmp_pd_mask(_mm512_cmp_pd_mask(before, l, _CMP_LE_OQ), l, after, _CMP_LT_OQ);
}
LANES_TARGET inline V quotient(V a, V b, V inv, unsigned& odd) {
    const V q0 = a * inv;
    const V r = _mm512_fnmadd_pd(q0, b, a);
    odd |= within(vabs(a), quotient_min, quotient_max) ^ 0xffu;
    return _mm512_fmadd_pd(r, inv, q0);
}
// Eight rows (two per vector) to four columns and back, in two rounds of
// permutations; each round is its own reverse given the other's indices.
LANES_TARGET inline void load_columns(const double* y, V (&c)[4]) {
    const __m512i pick_lo = _mm512_setr_epi64(0, 4, 8, 12, 1, 5, 9, 13);
    const __m512i pick_hi = _mm512_setr_epi64(2, 6, 10, 14, 3, 7, 11, 15);
    const __m512i halves_lo = _mm512_setr_epi64(0, 1, 2, 3, 8, 9, 10, 11);
    const __m512i halves_hi = _mm512_setr_epi64(4, 5, 6, 7, 12, 13, 14, 15);
    const V z0 = load(y), z1 = load(y + 8), z2 = load(y + 16), z3 = load(y + 24);
    // (x0..x3, y0..y3), (vx0..vx3, vy0..vy3), and the same of particles 4 to 7.
    const V p = _mm512_permutex2var_pd(z0, pick_lo, z1),
            q = _mm512_permutex2var_pd(z0, pick_hi, z1);
    const V p2 = _mm512_permutex2var_pd(z2, pick_lo, z3),
            q2 = _mm512_permutex2var_pd(z2, pick_hi, z3);
    c[0] = _mm512_permutex2var_pd(p, halves_lo, p2);
    c[1] = _mm512_permutex2var_pd(p, halves_hi, p2);
    c[2] = _mm512_permutex2var_pd(q, halves_lo, q2);
    c[3] = _mm512_permutex2var_pd(q, halves_hi, q2);
}
LANES_TARGET inline void store_columns(double* y, const V (&c)[4]) {
    const __m512i pick_lo = _mm512_setr_epi64(0, 4, 8, 12, 1, 5, 9, 13);
    const __m512i pick_hi = _mm512_setr_epi64(2, 6, 10, 14, 3, 7, 11, 15);
    const __m512i halves_lo = _mm512_setr_epi64(0, 1, 2, 3, 8, 9, 10, 11);
    const __m512i halves_hi = _mm512_setr_epi64(4, 5, 6, 7, 12, 13, 14, 15);
    const V p = _mm512_permutex2var_pd(c[0], halves_lo, c[1]);
    const V p2 = _mm512_permutex2var_pd(c[0], halves_hi, c[1]);
    const V q = _mm512_permutex2var_pd(c[2], halves_lo, c[3]);
    const V q2 = _mm512_permutex2var_pd(c[2], halves_hi, c[3]);
    store(y, _mm512_permutex2var_pd(p, pick_lo, q));
    store(y + 8, _mm512_permutex2var_pd(p, pick_hi, q));
    store(y + 16, _mm512_permutex2var_pd(p2, pick_lo, q2));
    store(y + 24, _mm512_permutex2var_pd(p2, pick_hi, q2));
}

#include "lanes_kernel.inc"
#undef LANES_TARGET

} // namespace
} // namespace avx512
#pragma GCC diagnostic pop

#endif

namespace {
#if defined(__x86_64__)
// Whether the operating system saves and restores the AVX-512 state (the
// opmask and both halves of the 32 vector registers) as well as the SSE and
// AVX state: XCR0 bits 1, 2 and 5 to 7, read with xgetbv where the CPU has
// it.
__attribute__((target("xsave"))) bool os_saves_avx512() {
    unsigned a, b, c, d;
    __asm__("cpuid" : "=a"(a), "=b"(b), "=c"(c), "=d"(d) : "a"(1), "c"(0));
    if (!(c >> 27 & 1u)) return false; // no OSXSAVE
    const unsigned long long xcr0 = _xgetbv(0);
    return (xcr0 & 0xe6) == 0xe6;
}
#endif
simd_path chosen = best_simd_path();
} // namespace

simd_path best_simd_path() {
#if defined(__x86_64__)
    __builtin_cpu_init();
    const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    // The operating system must save the 512-bit registers too (XCR0 bits
    // 5 to 7 besides 1 and 2), which the CPU's own flags do not tell.
    if (avx2 && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") &&
        os_saves_avx512())
        return simd_path::avx512;
    if (avx2) return simd_path::avx2;
    return simd_path::baseline;
#else
    return simd_path::scalar;
#endif
}

bool simd_path_available(simd_path p) {
#if defined(__x86_64__)
    if (p == simd_path::baseline) return true;
    if (p == simd_path::avx2)
        return best_simd_path() == simd_path::avx2 || best_simd_path() == simd_path::avx512;
    if (p == simd_path::avx512) return best_simd_path() == simd_path::avx512;
#endif
    return p == simd_path::scalar;
}

void use_simd_path(simd_path p) {
    if (simd_path_available(p)) chosen = p;
}

simd_path current_simd_path() {
    return chosen;
}

const char* simd_path_name(simd_path p) {
    switch (p) {
    case simd_path::baseline:
        return "sse2";
    case simd_path::avx2:
        return "avx2+fma";
    case simd_path::avx512:
        return "avx512";
    case simd_path::scalar:
        break;
    }
    return "scalar";
}

double pow15(double x) {
#if defined(__x86_64__)
    if (chosen == simd_path::avx2 || chosen == simd_path::avx512) return avx2::pow15_one(x);
#endif
    return pow15_plain(x);
}

void pow15_n(const double* x, double* out, int n) {
    switch (chosen) {
#if defined(__x86_64__)
    case simd_path::avx512:
        return avx512::pow15_array(x, out, n);
    case simd_path::avx2:
        return avx2::pow15_array(x, out, n);
    case simd_path::baseline:
        return sse2::pow15_array(x, out, n);
#endif
    default:
        return pow15_n_plain(x, out, n);
    }
}

void step_weights_n(const double* k, double* third, double* sixth, int n) {
    switch (chosen) {
#if defined(__x86_64__)
    case simd_path::avx512:
        return avx512::weights_array(k, third, sixth, n);
    case simd_path::avx2:
        return avx2::weights_array(k, third, sixth, n);
    case simd_path::baseline:
        return sse2::weights_array(k, third, sixth, n);
#endif
    default:
        for (int i = 0; i < n; ++i) {
            third[i] = k[i] / 3.0;
            sixth[i] = k[i] / 6.0;
        }
    }
}

bool pow15_answers_itself(double x) {
    if (!(x >= fast_min && x <= fast_max)) return false;
    const double s = std::sqrt(x);
    const double p = x * s;
    const double ss = s * s;
    double R;
    return settle(x, s, p, product_error(x, s, p), (x - ss) - product_error(s, s, ss), R);
}

unsigned runge_lanes(const force_field& f, double h, double t, double* y, int n, divergence* div) {
    switch (chosen) {
#if defined(__x86_64__)
    case simd_path::avx512: // four particles in eight lanes
        return avx512::runge_group<1>(f, h, t, y, n, div);
    case simd_path::avx2:
        return avx2::runge_group<1>(f, h, t, y, n, div);
    case simd_path::baseline:
        return sse2::runge_group<2>(f, h, t, y, n, div);
#endif
    default:
        return runge_lanes_plain(f, h, t, y, n, div);
    }
}

unsigned runge_lanes_wide(const force_field& f, double h, double t, double* y, int n,
                          divergence* div) {
    switch (chosen) {
#if defined(__x86_64__)
    case simd_path::avx512:
        return avx512::runge_group<4>(f, h, t, y, n, div);
    case simd_path::avx2:
        return avx2::runge_group<2>(f, h, t, y, n, div);
    case simd_path::baseline:
        return sse2::runge_group<2>(f, h, t, y, n, div);
#endif
    default:
        return runge_lanes_plain(f, h, t, y, n, div);
    }
}

unsigned runge_lanes_watched(const force_field& f, double h, double t, double* y, int n,
                             divergence* div, double wall, double line, unsigned& crossed,
                             double* xold, double* yold) {
    switch (chosen) {
#if defined(__x86_64__)
    case simd_path::avx512: {
        avx512::watch w{wall, line, 0u, xold, yold};
        const unsigned bad = avx512::runge_group<4>(f, h, t, y, n, div, &w);
        crossed = w.crossed;
        return bad;
    }
    case simd_path::avx2: {
        avx2::watch w{wall, line, 0u, xold, yold};
        const unsigned bad = avx2::runge_group<2>(f, h, t, y, n, div, &w);
        crossed = w.crossed;
        return bad;
    }
    case simd_path::baseline: {
        sse2::watch w{wall, line, 0u, xold, yold};
        const unsigned bad = sse2::runge_group<2>(f, h, t, y, n, div, &w);
        crossed = w.crossed;
        return bad;
    }
#endif
    default:
        break;
    }
    for (int l = 0; l < n; ++l) {
        xold[l] = y[4 * l];
        yold[l] = y[4 * l + 1];
    }
    const unsigned bad = runge_lanes_plain(f, h, t, y, n, div);
    crossed = 0;
    for (int l = 0; l < n; ++l) {
        const double x = y[4 * l];
        if (!(bad >> l & 1u) && ((xold[l] <= wall && wall < x) || (xold[l] <= line && line < x) ||
                                 (x <= wall && wall < xold[l])))
            crossed |= 1u << l;
    }
    return bad;
}

void accelerations(const force_field& f, const double* x, const double* y, int n, unsigned live,
                   double* ax, double* ay) {
    switch (chosen) {
#if defined(__x86_64__)
    case simd_path::avx512:
        return avx512::acceleration_group(f, x, y, n, live, ax, ay);
    case simd_path::avx2:
        return avx2::acceleration_group(f, x, y, n, live, ax, ay);
    case simd_path::baseline:
        return sse2::acceleration_group(f, x, y, n, live, ax, ay);
#endif
    default:
        return accelerations_plain(f, x, y, n, live, ax, ay);
    }
}
