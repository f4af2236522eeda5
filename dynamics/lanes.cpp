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
// taking the larger figures of both builds of the library. Two ranges of x:
//
//   2^-26 <= x <= 2^26 (|ln x| <= 18.1): B < 0.51224, and below 0.51348 even
//       with twice the stated error of log. There L = 249/512 and the other
//       doubles lie at least 0.51367 ulp away: 7/256 of the values go to pow.
//   2^-600 <= x <= 2^600, the rest: L = 7/16, the other doubles at least
//       0.5624 ulp away, beyond the 0.54 that bounds pow everywhere: 1/8 of
//       the values go to pow.
//
// Even the narrower margin, some 0.0014 ulp above B, is 10^11 times the error
// of the estimate. The squared distances of the force law lie inside the
// first range from 1.3 10^-4 to 8000 length units off a bar (nearer, the
// force is held at its floor anyway).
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
// SSE2, two of four in runge_lanes_wide with AVX2), each bar's root formed a
// bar ahead of its estimate, so that the long latencies of roots and
// divisions overlap.
#include "lanes.h"

#include <bit>
#include <cmath>
#include <cstdint>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace {

// The range of x in which the estimate is trusted.
constexpr double fast_min = 0x1p-600;
constexpr double fast_max = 0x1p600;
// The range of x with the narrower margin.
constexpr double tight_min = 0x1p-26;
constexpr double tight_max = 0x1p26;
// L ulp(R) = E * L * 2^-52, E being R with its fraction bits cleared: L is
// 7/16 in the trusted range and 249/512 in the narrower one.
constexpr double near_limit = 0x1.cp-54;
constexpr double tight_limit = 0x1.f2p-54;
// The lane step tests the narrower range on the upper 32 bits of x, as
// 2^-26 <= x < 2^26 (those bits of 2^26 and 2^-26 are the exponents, the rest
// zero): high - high(2^-26) below high(2^26) - high(2^-26) unsigned, that is
// high + narrow_bias below narrow_span as signed 32-bit integers.
constexpr int narrow_bias = static_cast<int>(0x80000000u - 0x3e500000u);
constexpr int narrow_span = static_cast<int>(0x41900000u - 0x3e500000u + 0x80000000u);
constexpr std::uint64_t exponent_bits = 0x7ff0000000000000ULL;
// Dekker's splitting constant 2^27 + 1.
constexpr double veltkamp = 134217729.0;

// The estimate from s = sqrt(x), p + e = x s and r = x - s s (all exact):
// true with R when R is certain to be std::pow's result.
inline bool settle(double x, double s, double p, double e, double r, double& R) {
    const double c = s * r * 0.5;
    const double w = e + c;
    R = p + w;
    const double t = (p - R) + w;
    const double E = std::bit_cast<double>(std::bit_cast<std::uint64_t>(R) & exponent_bits);
    const double L = x >= tight_min && x <= tight_max ? tight_limit : near_limit;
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
    return std::pow(x, 1.5);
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
    return std::pow(x, 1.5);
}
#undef LANES_TARGET

} // namespace
} // namespace avx2

#endif

namespace {
simd_path chosen = best_simd_path();
} // namespace

simd_path best_simd_path() {
#if defined(__x86_64__)
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) return simd_path::avx2;
    return simd_path::baseline;
#else
    return simd_path::scalar;
#endif
}

bool simd_path_available(simd_path p) {
#if defined(__x86_64__)
    if (p == simd_path::baseline) return true;
    if (p == simd_path::avx2) return best_simd_path() == simd_path::avx2;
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
    case simd_path::scalar:
        break;
    }
    return "scalar";
}

double pow15(double x) {
#if defined(__x86_64__)
    if (chosen == simd_path::avx2) return avx2::pow15_one(x);
#endif
    return pow15_plain(x);
}

void pow15_n(const double* x, double* out, int n) {
    switch (chosen) {
#if defined(__x86_64__)
    case simd_path::avx2:
        return avx2::pow15_array(x, out, n);
    case simd_path::baseline:
        return sse2::pow15_array(x, out, n);
#endif
    default:
        return pow15_n_plain(x, out, n);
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
    case simd_path::avx2:
        return avx2::runge_group<2>(f, h, t, y, n, div);
    case simd_path::baseline:
        return sse2::runge_group<2>(f, h, t, y, n, div);
#endif
    default:
        return runge_lanes_plain(f, h, t, y, n, div);
    }
}

void accelerations(const force_field& f, const double* x, const double* y, int n, unsigned live,
                   double* ax, double* ay) {
    switch (chosen) {
#if defined(__x86_64__)
    case simd_path::avx2:
        return avx2::acceleration_group(f, x, y, n, live, ax, ay);
    case simd_path::baseline:
        return sse2::acceleration_group(f, x, y, n, live, ax, ay);
#endif
    default:
        return accelerations_plain(f, x, y, n, live, ax, ay);
    }
}
