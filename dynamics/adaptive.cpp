// The Dormand-Prince 5(4) pair with its continuous extension, the PI step
// controller and the automatic first step (Hairer, Norsett and Wanner,
// Solving Ordinary Differential Equations I, II.4-II.6), and the location of
// crossings by the Illinois method on the extension.
//
// The force of a group's lanes is evaluated side by side (accelerations,
// with the bits of dgl on every code path), and so are the error norms of
// their steps and the controller's logarithm and exponential
// (adaptive_kernel.inc on AVX2 and AVX-512, each lane doing the plain form's
// operations in its order); everything else here is plain scalar arithmetic
// in a fixed order: a particle's path does not depend on the code path, the
// thread, the block or the process that steps it.
#include "adaptive.h"

#include "force_law.h"
#include "lanes.h"
#include "wall_screen.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <utility>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

static_assert(adaptive_lanes <= max_accel_lanes);

namespace {

// The pair's coefficients.
constexpr double c2 = 1.0 / 5.0, c3 = 3.0 / 10.0, c4 = 4.0 / 5.0, c5 = 8.0 / 9.0;
constexpr double a21 = 1.0 / 5.0;
constexpr double a31 = 3.0 / 40.0, a32 = 9.0 / 40.0;
constexpr double a41 = 44.0 / 45.0, a42 = -56.0 / 15.0, a43 = 32.0 / 9.0;
constexpr double a51 = 19372.0 / 6561.0, a52 = -25360.0 / 2187.0, a53 = 64448.0 / 6561.0,
                 a54 = -212.0 / 729.0;
constexpr double a61 = 9017.0 / 3168.0, a62 = -355.0 / 33.0, a63 = 46732.0 / 5247.0,
                 a64 = 49.0 / 176.0, a65 = -5103.0 / 18656.0;
constexpr double a71 = 35.0 / 384.0, a73 = 500.0 / 1113.0, a74 = 125.0 / 192.0,
                 a75 = -2187.0 / 6784.0, a76 = 11.0 / 84.0;
// The fifth-order result less the fourth-order one.
constexpr double e1 = 71.0 / 57600.0, e3 = -71.0 / 16695.0, e4 = 71.0 / 1920.0,
                 e5 = -17253.0 / 339200.0, e6 = 22.0 / 525.0, e7 = -1.0 / 40.0;
// The continuous extension of order 4.
constexpr double d1 = -12715105075.0 / 11282082432.0, d3 = 87487479700.0 / 32700410799.0,
                 d4 = -10690763975.0 / 1880347072.0, d5 = 701980252875.0 / 199316789632.0,
                 d6 = -1453857185.0 / 822651844.0, d7 = 69997945.0 / 29380423.0;
constexpr double expo = 0.2 - dp_beta * 0.75;

struct stage_set {
    double k1[4], k2[4], k3[4], k4[4], k5[4], k6[4], k7[4];
};

// The continuous extension of one step of length h from y0 to y1, in
// Hairer's form: y(theta) = r1 + theta (r2 + (1 - theta) (r3 + theta (r4 +
// (1 - theta) r5))), theta from 0 to 1.
struct extension {
    double r1[4], r2[4], r3[4], r4[4], r5[4];
    extension(const double* y0, const double* y1, const stage_set& s, double h) {
        for (int j = 0; j < 4; ++j) {
            const double k[7] = {s.k1[j], s.k2[j], s.k3[j], s.k4[j], s.k5[j], s.k6[j], s.k7[j]};
            component(y0[j], y1[j], k, h, r1[j], r2[j], r3[j], r4[j], r5[j]);
        }
    }
    // The coefficients of one component from its ends and its stages k.
    static void component(double y0, double y1, const double* k, double h, double& c1, double& c2,
                          double& c3, double& c4, double& c5) {
        const double diff = y1 - y0;
        const double bspl = h * k[0] - diff;
        c1 = y0;
        c2 = diff;
        c3 = bspl;
        c4 = diff - h * k[6] - bspl;
        c5 = h * (d1 * k[0] + d3 * k[2] + d4 * k[3] + d5 * k[4] + d6 * k[5] + d7 * k[6]);
    }
    // powers_of_x of the extension whose x has the ends x0, x1 and the
    // stages kx, without the other components.
    static void powers_of_x(double x0, double x1, const double* kx, double h, double* p) {
        double c1, c2, c3, c4, c5;
        component(x0, x1, kx, h, c1, c2, c3, c4, c5);
        powers(c1, c2, c3, c4, c5, p);
    }
    double at(double theta, int j) const {
        const double u = 1 - theta;
        return r1[j] + theta * (r2[j] + u * (r3[j] + theta * (r4[j] + u * r5[j])));
    }
    void state(double theta, double* y) const {
        for (int j = 0; j < 4; ++j)
            y[j] = at(theta, j);
    }
    // x(theta) = p[0] + p[1] theta + ... + p[4] theta^4: the same polynomial
    // as at(theta, 0), in powers of theta, to find where x turns.
    void powers_of_x(double* p) const { powers(r1[0], r2[0], r3[0], r4[0], r5[0], p); }
    static void powers(double c1, double c2, double c3, double c4, double c5, double* p) {
        p[0] = c1;
        p[1] = c2 + c3;
        p[2] = c4 + c5 - c3;
        p[3] = -c4 - 2 * c5;
        p[4] = c5;
    }
};

// The first theta in (ta, tb] past which s (x(theta) - level) > 0, to the
// spacing of the doubles, by the Illinois method, where x is monotone on
// [ta, tb] with ga = s (x(ta) - level) <= 0 < gb = s (x(tb) - level).
// The Illinois method on g over [ta, tb], where ga = g(ta) <= 0 < gb = g(tb):
// the end tb of the last bracket, after at most steps narrowings, or once
// the bracket is narrower than width, or when no double is left between
// its ends.
template <class G>
double illinois(G&& g, double ta, double tb, double ga, double gb, int steps, double width) {
    int last = 0; // which end moved last: -1 a, +1 b
    for (int n = 0; n < steps; ++n) {
        double tc = (ta * gb - tb * ga) / (gb - ga);
        if (!(tc > ta && tc < tb)) tc = 0.5 * (ta + tb);
        if (!(tc > ta && tc < tb)) break; // no double between the ends
        const double gc = g(tc);
        if (gc > 0) {
            tb = tc;
            gb = gc;
            if (last == 1) ga *= 0.5;
            last = 1;
        } else {
            ta = tc;
            ga = gc;
            if (last == -1) gb *= 0.5;
            last = -1;
        }
        if (tb - ta < width) break;
    }
    return tb;
}

double locate(const extension& e, double level, double s, double ta, double tb, double ga,
              double gb) {
    return illinois([&](double t) { return s * (e.at(t, 0) - level); }, ta, tb, ga, gb, 200, 0.0);
}

// The thetas in (0, 1) where x turns on the extension of a step: the roots
// of the cubic x' = p1 + 2 p2 theta + 3 p3 theta^2 + 4 p4 theta^3, each
// bracketed between the roots of the quadratic x'' and found by bisection.
// Returns how many (at most 3), in ascending order, into out.
int turning_points(const double* p, double* out) {
    auto slope = [p](double t) { return p[1] + t * (2 * p[2] + t * (3 * p[3] + t * 4 * p[4])); };
    // Where x'' = 2 p2 + 6 p3 theta + 12 p4 theta^2 vanishes: x' is monotone
    // between these cuts.
    double cut[4] = {0, 0, 0, 0};
    int nc = 0;
    cut[nc++] = 0;
    const double A = 12 * p[4], B = 6 * p[3], C = 2 * p[2];
    double r[2];
    int nr = 0;
    if (A != 0) {
        const double disc = B * B - 4 * A * C;
        if (disc >= 0) {
            const double q = -0.5 * (B + std::copysign(std::sqrt(disc), B));
            r[nr++] = q / A;
            if (q != 0) r[nr++] = C / q;
        }
    } else if (B != 0) {
        r[nr++] = -C / B;
    }
    if (nr == 2 && r[1] < r[0]) std::swap(r[0], r[1]);
    for (int k = 0; k < nr; ++k)
        if (r[k] > 0 && r[k] < 1 && r[k] > cut[nc - 1]) cut[nc++] = r[k];
    cut[nc++] = 1;
    int n = 0;
    for (int k = 0; k + 1 < nc; ++k) {
        double u = cut[k], v = cut[k + 1];
        double su = slope(u);
        const double sv = slope(v);
        if (su == 0) {
            if (u > 0 && (n == 0 || out[n - 1] < u)) out[n++] = u;
            continue;
        }
        if (!((su < 0 && sv > 0) || (su > 0 && sv < 0))) continue;
        for (int it = 0; it < 200; ++it) {
            const double m = 0.5 * (u + v);
            if (!(m > u && m < v)) break;
            const double sm = slope(m);
            if ((sm < 0) == (su < 0) && sm != 0) {
                u = m;
                su = sm;
            } else {
                v = m;
            }
        }
        if (v > 0 && v < 1 && (n == 0 || out[n - 1] < v)) out[n++] = v;
    }
    return n;
}

// fmax and fmin as the step needs them, inline (the library calls are not):
// the other value when one is not a number.
inline double larger(double a, double b) {
    return a > b || b != b ? a : b;
}
inline double smaller(double a, double b) {
    return a < b || b != b ? a : b;
}

// The step controller's logarithm and exponential, to about 1e-8 relative,
// which is all a controller needs, in plain arithmetic (the same bits on
// every machine, at a fraction of the cost of std::pow): the logarithm from
// the mantissa's series in s = (m - 1) / (m + 1), the exponential from its
// series on |r| <= ln 2 / 2, the powers of two taken from and put into the
// bits.
constexpr double ln2 = 0.69314718055994531;

double controller_log(double x) {
    if (!(x >= 1e-300 && x <= 1e300)) return x == 0 ? -HUGE_VAL : std::log(x);
    std::uint64_t bits;
    std::memcpy(&bits, &x, 8);
    int k = static_cast<int>(bits >> 52) - 1023; // x = m 2^k, m in [1, 2)
    bits = (bits & 0x000fffffffffffffULL) | 0x3ff0000000000000ULL;
    double m;
    std::memcpy(&m, &bits, 8);
    if (m > 1.4142135623730950) {
        m = 0.5 * m;
        ++k;
    }
    const double s = (m - 1) / (m + 1), s2 = s * s; // |s| < 0.172
    return k * ln2 + 2 * s * (1 + s2 * (1.0 / 3 + s2 * (1.0 / 5 + s2 * (1.0 / 7))));
}

double controller_exp(double y) {
    if (!(y > -690 && y < 690)) return y != y ? y : (y < 0 ? 0.0 : HUGE_VAL);
    const double q = y * (1 / ln2);
    const int n = static_cast<int>(q < 0 ? q - 0.5 : q + 0.5);
    const double r = y - n * ln2; // |r| <= ln 2 / 2, a little more from rounding
    const double e =
        1 + r * (1 + r * (0.5 + r * (1.0 / 6 +
                                     r * (1.0 / 24 +
                                          r * (1.0 / 120 + r * (1.0 / 720 + r * (1.0 / 5040)))))));
    const std::uint64_t two_n = static_cast<std::uint64_t>(n + 1023) << 52; // |n| < 1000
    double scale;
    std::memcpy(&scale, &two_n, 8);
    return e * scale;
}

// RMS over the four components of err / (tol + tol max(|y0|, |y1|)). The
// estimate cannot see below the rounding of the state, and is taken as at
// least that: a tolerance finer than rounding is never met, and the step
// falls to its floor rather than crawling on with estimates that round to 0.
double error_norm(const double* err, const double* y0, const double* y1, double tol) {
    double s = 0;
    for (int j = 0; j < 4; ++j) {
        const double m = larger(std::fabs(y0[j]), std::fabs(y1[j]));
        const double sk = tol + tol * m;
        const double r = larger(std::fabs(err[j]), 0x1p-52 * m) / sk;
        s = s + r * r;
    }
    return std::sqrt(s / 4);
}

// The four components of a group's lanes as columns: [j][l] is component j
// of lane l.
using column4 = double[4][adaptive_lanes];

// out = y + h (a[0] k[0] + ... + a[N-1] k[N-1]) in every lane, the sum
// taken from the left (out = h (...) without y): a stage's trial state, the
// step's result or its error estimate, as the one-particle form writes it.
template <int N>
void combine_plain(const column4* y, const double* h, const double (&a)[N],
                   const column4* const (&k)[N], column4& out) {
    for (int l = 0; l < adaptive_lanes; ++l)
        for (int j = 0; j < 4; ++j) {
            double sum = a[0] * (*k[0])[j][l];
            for (int i = 1; i < N; ++i)
                sum = sum + a[i] * (*k[i])[j][l];
            const double d = h[l] * sum;
            out[j][l] = y != nullptr ? (*y)[j][l] + d : d;
        }
}

// The controller's figures of a step with error norm e: lg = ln e, and ex,
// the exponential the controller takes: of expo lg for a step to be
// rejected (!(e <= 1)), of expo lg - dp_beta log_facold for one to be
// accepted.
void controller_of(double e, double log_facold, double& lg, double& ex) {
    lg = controller_log(e);
    ex = controller_exp(e <= 1 ? expo * lg - dp_beta * log_facold : expo * lg);
}

// The error norm and the controller's figures of the lanes of a group, one
// lane after another; err, y0 and y1 as columns (component j of lane l at
// [j][l]).
void controller_columns_plain(const double (*err)[adaptive_lanes],
                              const double (*y0)[adaptive_lanes],
                              const double (*y1)[adaptive_lanes], const double* log_facold,
                              double tol, double* e, double* lg, double* ex) {
    for (int l = 0; l < adaptive_lanes; ++l) {
        double el[4], a[4], b[4];
        for (int j = 0; j < 4; ++j) {
            el[j] = err[j][l];
            a[j] = y0[j][l];
            b[j] = y1[j][l];
        }
        e[l] = error_norm(el, a, b, tol);
        controller_of(e[l], log_facold[l], lg[l], ex[l]);
    }
}

} // namespace

#if defined(__x86_64__)
// The vector forms: adaptive_kernel.inc over four lanes of AVX2 and eight of
// AVX-512, the same operations as the plain form in every lane.
namespace avx2 {
namespace {

#define KERNEL_TARGET __attribute__((target("avx2")))
using V = __m256d;
using M = __m256d;
constexpr int width = 4;

KERNEL_TARGET inline V splat(double d) {
    return _mm256_set1_pd(d);
}
KERNEL_TARGET inline V load(const double* p) {
    return _mm256_loadu_pd(p);
}
KERNEL_TARGET inline void store(double* p, V v) {
    _mm256_storeu_pd(p, v);
}
KERNEL_TARGET inline V vabs(V v) {
    return _mm256_andnot_pd(_mm256_set1_pd(-0.0), v);
}
KERNEL_TARGET inline V vsqrt(V v) {
    return _mm256_sqrt_pd(v);
}
KERNEL_TARGET inline V pick(M m, V a, V b) {
    return _mm256_blendv_pd(b, a, m);
}
KERNEL_TARGET inline M gt(V a, V b) {
    return _mm256_cmp_pd(a, b, _CMP_GT_OQ);
}
KERNEL_TARGET inline M ge(V a, V b) {
    return _mm256_cmp_pd(a, b, _CMP_GE_OQ);
}
KERNEL_TARGET inline M lt(V a, V b) {
    return _mm256_cmp_pd(a, b, _CMP_LT_OQ);
}
KERNEL_TARGET inline M le(V a, V b) {
    return _mm256_cmp_pd(a, b, _CMP_LE_OQ);
}
KERNEL_TARGET inline M unordered(V a) {
    return _mm256_cmp_pd(a, a, _CMP_UNORD_Q);
}
KERNEL_TARGET inline M both(M a, M b) {
    return _mm256_and_pd(a, b);
}
KERNEL_TARGET inline M either(M a, M b) {
    return _mm256_or_pd(a, b);
}
KERNEL_TARGET inline unsigned lanes_of(M m) {
    return static_cast<unsigned>(_mm256_movemask_pd(m));
}
KERNEL_TARGET inline V truncated(V v) {
    return _mm256_round_pd(v, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
}
// x = m 2^k, m in [1, 2), for positive normal x: k as a double (the biased
// exponent put under 2^52 and taken out exactly) and m.
KERNEL_TARGET inline V exponent_of(V x) {
    const __m256i e = _mm256_srli_epi64(_mm256_castpd_si256(x), 52);
    return _mm256_castsi256_pd(_mm256_or_si256(e, _mm256_set1_epi64x(0x4330000000000000LL))) -
           splat(0x1p52 + 1023);
}
KERNEL_TARGET inline V mantissa_of(V x) {
    const __m256i f =
        _mm256_and_si256(_mm256_castpd_si256(x), _mm256_set1_epi64x(0x000fffffffffffffLL));
    return _mm256_castsi256_pd(_mm256_or_si256(f, _mm256_set1_epi64x(0x3ff0000000000000LL)));
}
// 2^n for whole n with |n| < 1000: n + 1023 in the low bits of 2^52 + n +
// 1023, shifted into the exponent.
KERNEL_TARGET inline V two_to(V n) {
    return _mm256_castsi256_pd(
        _mm256_slli_epi64(_mm256_castpd_si256(n + splat(0x1p52 + 1023)), 52));
}

#include "adaptive_kernel.inc"
#undef KERNEL_TARGET

} // namespace
} // namespace avx2

// (GCC 12's AVX-512 headers fill the unused source of an intrinsic with an
// undefined value, which its warnings take for an uninitialised variable.)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
namespace avx512 {
namespace {

#define KERNEL_TARGET __attribute__((target("avx512f,avx512dq,avx2")))
using V = __m512d;
using M = __mmask8;
constexpr int width = 8;

KERNEL_TARGET inline V splat(double d) {
    return _mm512_set1_pd(d);
}
KERNEL_TARGET inline V load(const double* p) {
    return _mm512_loadu_pd(p);
}
KERNEL_TARGET inline void store(double* p, V v) {
    _mm512_storeu_pd(p, v);
}
KERNEL_TARGET inline V vabs(V v) {
    return _mm512_castsi512_pd(
        _mm512_andnot_si512(_mm512_castpd_si512(_mm512_set1_pd(-0.0)), _mm512_castpd_si512(v)));
}
KERNEL_TARGET inline V vsqrt(V v) {
    return _mm512_sqrt_pd(v);
}
KERNEL_TARGET inline V pick(M m, V a, V b) {
    return _mm512_mask_blend_pd(m, b, a);
}
KERNEL_TARGET inline M gt(V a, V b) {
    return _mm512_cmp_pd_mask(a, b, _CMP_GT_OQ);
}
KERNEL_TARGET inline M ge(V a, V b) {
    return _mm512_cmp_pd_mask(a, b, _CMP_GE_OQ);
}
KERNEL_TARGET inline M lt(V a, V b) {
    return _mm512_cmp_pd_mask(a, b, _CMP_LT_OQ);
}
KERNEL_TARGET inline M le(V a, V b) {
    return _mm512_cmp_pd_mask(a, b, _CMP_LE_OQ);
}
KERNEL_TARGET inline M unordered(V a) {
    return _mm512_cmp_pd_mask(a, a, _CMP_UNORD_Q);
}
KERNEL_TARGET inline M both(M a, M b) {
    return a & b;
}
KERNEL_TARGET inline M either(M a, M b) {
    return a | b;
}
KERNEL_TARGET inline unsigned lanes_of(M m) {
    return m;
}
KERNEL_TARGET inline V truncated(V v) {
    return _mm512_roundscale_pd(v, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
}
KERNEL_TARGET inline V exponent_of(V x) {
    const __m512i e = _mm512_srli_epi64(_mm512_castpd_si512(x), 52);
    return _mm512_castsi512_pd(_mm512_or_si512(e, _mm512_set1_epi64(0x4330000000000000LL))) -
           splat(0x1p52 + 1023);
}
KERNEL_TARGET inline V mantissa_of(V x) {
    const __m512i f =
        _mm512_and_si512(_mm512_castpd_si512(x), _mm512_set1_epi64(0x000fffffffffffffLL));
    return _mm512_castsi512_pd(_mm512_or_si512(f, _mm512_set1_epi64(0x3ff0000000000000LL)));
}
KERNEL_TARGET inline V two_to(V n) {
    return _mm512_castsi512_pd(
        _mm512_slli_epi64(_mm512_castpd_si512(n + splat(0x1p52 + 1023)), 52));
}

#include "adaptive_kernel.inc"
#undef KERNEL_TARGET

} // namespace
} // namespace avx512
#pragma GCC diagnostic pop
#endif

namespace {

// combine_plain on the path in use.
template <int N>
void combine(const column4* y, const double* h, const double (&a)[N], const column4* const (&k)[N],
             column4& out) {
    switch (current_simd_path()) {
#if defined(__x86_64__)
    case simd_path::avx512:
        return avx512::combine_columns<N>(y, h, a, k, out);
    case simd_path::avx2:
        return avx2::combine_columns<N>(y, h, a, k, out);
#endif
    default:
        return combine_plain<N>(y, h, a, k, out);
    }
}

// The error norms and the controller's figures of a group's lanes on the
// path in use.
void controller_columns(const double (*err)[adaptive_lanes], const double (*y0)[adaptive_lanes],
                        const double (*y1)[adaptive_lanes], const double* log_facold, double tol,
                        double* e, double* lg, double* ex) {
    switch (current_simd_path()) {
#if defined(__x86_64__)
    case simd_path::avx512:
        return avx512::controller_columns(err, y0, y1, log_facold, tol, e, lg, ex);
    case simd_path::avx2:
        return avx2::controller_columns(err, y0, y1, log_facold, tol, e, lg, ex);
#endif
    default:
        return controller_columns_plain(err, y0, y1, log_facold, tol, e, lg, ex);
    }
}

// The automatic first step from y with k1 = f(y), in two halves around the
// evaluation at y + h k1: the trial step h and that state first, then the
// step from the derivative there, k2.
double first_trial(double tol, double hmax, const double* y, const double* k1, double* y1) {
    double dnf = 0, dny = 0;
    for (int j = 0; j < 4; ++j) {
        const double sk = tol + tol * std::fabs(y[j]);
        dnf = dnf + (k1[j] / sk) * (k1[j] / sk);
        dny = dny + (y[j] / sk) * (y[j] / sk);
    }
    double h = dnf <= 1e-10 || dny <= 1e-10 ? 1e-6 : std::sqrt(dny / dnf) * 0.01;
    h = smaller(h, hmax);
    for (int j = 0; j < 4; ++j)
        y1[j] = y[j] + h * k1[j];
    return h;
}

double first_step(double tol, double hmax, double h, const double* y, const double* k1,
                  const double* k2) {
    double dnf = 0, der2 = 0;
    for (int j = 0; j < 4; ++j) {
        const double sk = tol + tol * std::fabs(y[j]);
        dnf = dnf + (k1[j] / sk) * (k1[j] / sk);
        const double r = (k2[j] - k1[j]) / sk;
        der2 = der2 + r * r;
    }
    der2 = std::sqrt(der2) / h;
    const double der12 = larger(der2, std::sqrt(dnf));
    const double h1 = der12 <= 1e-15 ? larger(1e-6, h * 1e-3) : std::pow(0.01 / der12, 0.2);
    return smaller(smaller(100 * h, h1), hmax);
}

// Where one particle of a group is in its leg.
enum class phase {
    first_stage, // needs f at its state: at the start of a leg, after a mirror
    first_step,  // needs the automatic first step
    step,        // takes steps
};

// The particles of a group side by side, one per lane.
struct lane_group {
    const force_field& f;
    int n;
    particle_clock* c;
    divergence* div;
    leg_end* end;
    unsigned live = 0; // lanes still in their leg

    // The derivatives at the states yt (columns) at times t[l] of the lanes
    // in m, into the columns k (the other lanes' left alone); a lane whose
    // state lies beyond the divergence bound ends its leg there, and the
    // mask of the others is returned.
    unsigned evaluate(unsigned m, const double* t, const column4& yt, column4& k) {
        for (int l = 0; l < n; ++l) {
            if (!(m >> l & 1u)) continue;
            ++c[l].evaluations;
            for (int j = 0; j < 4; ++j)
                if (std::fabs(yt[j][l]) > divergence_bound) {
                    div[l] = {t[l], j + 1, yt[j][l]};
                    end[l] = leg_end::diverged;
                    m &= ~(1u << l);
                    live &= ~(1u << l);
                    break;
                }
        }
        if (m == 0) return 0;
        accelerations(f, yt[0], yt[1], n, m, k[2], k[3]);
        for (int l = 0; l < n; ++l)
            if (m >> l & 1u) {
                k[0][l] = yt[2][l];
                k[1][l] = yt[3][l];
            }
        return m;
    }
};

// The wall and the screen on an accepted step of length h from y to y1 at
// time c.t: every crossing of x = 0 and of x = xd towards +x on the step's
// extension, in time order. x is cut into monotone pieces where it turns,
// and each piece is tested between its ends; the step's own ends are y[0]
// and y1[0], so that one step ends where the next begins. Returns true when
// the wall sent the particle back: y and c.t are then on the wall.
template <class Stages>
bool crossings(const geometry& g, double h, double* y, const double* y1, const double* kx,
               Stages&& stages, particle_clock& c, crossing_sink* sink) {
    double p[5];
    extension::powers_of_x(y[0], y1[0], kx, h, p);
    // A bound of x over the step: most steps are far from both lines.
    const double reach = std::fabs(p[1]) + std::fabs(p[2]) + std::fabs(p[3]) + std::fabs(p[4]);
    const double lo = smaller(smaller(y[0], y1[0]), p[0] - reach);
    const double hi = larger(larger(y[0], y1[0]), p[0] + reach);
    const double w = g.wall_x, xd = g.screen_x;
    const bool near_wall = lo <= w && hi >= w;
    const bool near_screen = lo <= xd && xd < hi;
    if (!near_wall && !near_screen) return false;
    const extension ext(y, y1, stages(), h);
    double th[5], xv[5];
    th[0] = 0;
    xv[0] = y[0];
    int m = 1 + turning_points(p, th + 1);
    for (int k = 1; k < m; ++k)
        xv[k] = ext.at(th[k], 0);
    th[m] = 1;
    xv[m] = y1[0];
    const double t = c.t;
    for (int k = 0; k < m; ++k) {
        const double ta = th[k], tb = th[k + 1], xa = xv[k], xb = xv[k + 1];
        // The wall: from x <= w to x > w on the -x side, from x >= w to x < w
        // on the +x side. The screen: from x <= xd to x > xd.
        const bool right = (c.flags & clock_right) != 0;
        const bool at_wall = near_wall && (right ? xa >= w && xb < w : xa <= w && xb > w);
        const bool at_screen = near_screen && xa <= xd && xd < xb;
        if (!at_wall && !at_screen) continue;
        const double sw = right ? -1.0 : 1.0;
        const double tw = at_wall ? locate(ext, w, sw, ta, tb, sw * (xa - w), sw * (xb - w)) : 2.0;
        const double ts = at_screen ? locate(ext, xd, 1.0, ta, tb, xa - xd, xb - xd) : 2.0;
        // The events of the piece in time order; a mirror ends the step.
        for (int n = 0; n < 2; ++n) {
            const bool wall_now = n == 0 ? tw <= ts : tw > ts;
            if (wall_now && at_wall) {
                double yw[4];
                ext.state(tw, yw);
                if (wall_blocks(g, yw[1])) {
                    yw[0] = w;
                    yw[2] = -yw[2];
                    for (int j = 0; j < 4; ++j)
                        y[j] = yw[j];
                    c.t = t + tw * h;
                    if (sink != nullptr) sink->wall(c.t, y);
                    return true;
                }
                c.flags ^= clock_right;
            } else if (!wall_now && at_screen && sink != nullptr) {
                {
                    const double yc = ext.at(ts, 1);
                    sink->screen(t + ts * h, screen_bin(g, yc), yc);
                }
            }
        }
    }
    return false;
}

// Where a step of length h from y to y1 (its stages from stages()) carries
// the particle into or out of the hold about a bar: the theta in (0, 1) on
// the step's extension where its squared distance to the first such bar
// meets hold_r2, else 2. A particle that starts the step on the edge (within
// a few parts in 1e8, where the step before it was cut) is on the side its
// step goes to.
template <class Stages>
double kink_in_step(const force_field& f, double h, const double* y, const double* y1,
                    Stages&& stages) {
    const double r2 = force_law::hold_r2();
    const double edge = 1e-8 * r2;
    for (int k = 0; k < f.nbar; ++k) {
        if (bar_strength(f, k) == 0) continue;
        const double xb = f.xbar[k], yb = f.ybar[k];
        const double ga = (y[0] - xb) * (y[0] - xb) + (y[1] - yb) * (y[1] - yb) - r2;
        const double gb = (y1[0] - xb) * (y1[0] - xb) + (y1[1] - yb) * (y1[1] - yb) - r2;
        if (!((ga < 0) != (gb < 0)) || std::fabs(ga) <= edge || gb != gb) continue;
        // Illinois on g(theta) = |p(theta) - bar|^2 - hold_r2, the sign of
        // g at theta = 0 turned to negative.
        const extension ext(y, y1, stages(), h);
        const double sg = ga < 0 ? 1.0 : -1.0;
        auto g = [&](double th) {
            const double dx = ext.at(th, 0) - xb, dy = ext.at(th, 1) - yb;
            return sg * (dx * dx + dy * dy - r2);
        };
        return illinois(g, 0.0, 1.0, sg * ga, sg * gb, 100, 1e-12);
    }
    return 2.0;
}

// After the seven stages of a step of length h from y to y1, with its error
// norm e and the controller's figures le and ex (controller_of): the
// controller, and on acceptance the wall and the screen (kx and stages() as
// crossings takes them). A mirror puts the particle on the wall and asks for
// its first stage anew. True when the particle goes on from y1, whose first
// stage is the step's last: the caller takes both.
template <class Stages>
bool finish_step(const geometry* g, double t_end, double h, bool landing, double* y,
                 const double* y1, const double* kx, Stages&& stages, particle_clock& c,
                 crossing_sink* sink, phase& ph, double e, double le, double ex) {
    // A step cut at the hold's edge is one like a landing: it says nothing
    // of the step the particle needs.
    const bool cut = (c.flags & clock_kink) != 0;
    c.flags &= ~clock_kink;
    // The controller in logarithms: ln e once per step.
    if (!(e <= 1)) {
        const double grow = ex;
        // Rejected: shorter by the controller, at most by dp_shrink (also
        // for an error that is not a number).
        c.h = h / smaller(1 / dp_shrink, grow / dp_safety);
        c.flags |= clock_rejected;
        ++c.rejected;
        return false;
    }
    // Accepted: the PI controller's next step, e^expo / facold^beta.
    double fac = ex;
    fac = larger(1 / dp_grow, smaller(1 / dp_shrink, fac / dp_safety));
    double hnew = h / fac;
    if (c.flags & clock_rejected) hnew = smaller(hnew, h);
    c.flags &= ~clock_rejected;
    c.log_facold = larger(le, log_facold_least);
    ++c.accepted;
    if (!landing && !cut && (c.hmin == 0 || h < c.hmin)) c.hmin = h;
    // A landing step was cut short: the step before it still stands.
    c.h = landing ? larger(hnew, c.h) : hnew;

    if (g != nullptr && crossings(*g, h, y, y1, kx, stages, c, sink)) {
        // Goes on from the wall: its first stage is new.
        ph = phase::first_stage;
        return false;
    }
    c.t = landing ? t_end : c.t + h;
    return true;
}

} // namespace

void dp_legs(const force_field& f, const geometry* g, double tol, double hmax, int n, double* y_out,
             particle_clock* c_out, double t_end, crossing_sink* const* sinks, divergence* div,
             leg_end* end, leg_pause* pause) {
    // One function for the whole leg of a group of lanes, longer than the
    // rest for a reason: the lanes' states, stages and clocks live in its
    // local arrays from the first step to the landing, and the stage, the
    // first step and the accepted or rejected step below all work on them;
    // split up, they would pass a dozen arrays between them.
    //
    // The states and clocks change at every step: they are worked on here,
    // away from the cache lines that the neighbouring particles, stepped on
    // other threads, share with them.
    // The lanes' states, stages and trial states as columns, so that the
    // stages' sums are formed for the lanes side by side.
    column4 y{}, yt{}, y1{}, k[7]{};
    particle_clock c[adaptive_lanes];
    for (int l = 0; l < n; ++l) {
        c[l] = c_out[l];
        for (int j = 0; j < 4; ++j)
            y[j][l] = y_out[4 * l + j];
    }
    lane_group grp{f, n, c, div, end};
    phase ph[adaptive_lanes];
    double h[adaptive_lanes]{}, tt[adaptive_lanes]{};
    bool landing[adaptive_lanes];
    for (int l = 0; l < n; ++l) {
        const bool stopped = (c[l].flags & clock_stopped) != 0;
        end[l] = stopped ? leg_end::stopped : leg_end::reached;
        ph[l] = phase::first_stage;
        if (c[l].t < t_end && !stopped) grp.live |= 1u << l;
    }
    // One lane's state, its stages, and column j of a column block.
    auto row = [](const column4& from, int l, double* to) {
        for (int j = 0; j < 4; ++j)
            to[j] = from[j][l];
    };
    auto stages_of = [&](int l) {
        stage_set st;
        double(stage_set::*const ks[7])[4] = {&stage_set::k1, &stage_set::k2, &stage_set::k3,
                                              &stage_set::k4, &stage_set::k5, &stage_set::k6,
                                              &stage_set::k7};
        for (int i = 0; i < 7; ++i)
            row(k[i], l, st.*ks[i]);
        return st;
    };
    auto lanes_in = [&](phase p) {
        unsigned m = 0;
        for (int l = 0; l < n; ++l)
            if ((grp.live >> l & 1u) && ph[l] == p) m |= 1u << l;
        return m;
    };
    // One stage for the lanes in m: yt = y + h (sum of a_i k_i), then its k
    // (every lane's sum is formed; those outside m are not used).
    auto stage = [&](unsigned m, double ci, const auto& a, const auto& ks, column4& out) {
        combine(&y, h, a, ks, yt);
        for (int l = 0; l < n; ++l)
            if (m >> l & 1u) tt[l] = c[l].t + ci * h[l];
        return grp.evaluate(m, tt, yt, out);
    };
    constexpr double b2[1] = {a21}, b3[2] = {a31, a32}, b4[3] = {a41, a42, a43},
                     b5[4] = {a51, a52, a53, a54}, b6[5] = {a61, a62, a63, a64, a65},
                     b7[5] = {a71, a73, a74, a75, a76}, be[6] = {e1, e3, e4, e5, e6, e7};
    const column4* const k2in[1] = {&k[0]};
    const column4* const k3in[2] = {&k[0], &k[1]};
    const column4* const k4in[3] = {&k[0], &k[1], &k[2]};
    const column4* const k5in[4] = {&k[0], &k[1], &k[2], &k[3]};
    const column4* const k6in[5] = {&k[0], &k[1], &k[2], &k[3], &k[4]};
    const column4* const k7in[5] = {&k[0], &k[2], &k[3], &k[4], &k[5]};
    const column4* const kein[6] = {&k[0], &k[2], &k[3], &k[4], &k[5], &k[6]};
    while (grp.live != 0) {
        // Between steps every lane's state and clock are whole: a pause
        // leaves them so. A lane that has its first stage notes that the
        // evaluation repeated when it goes on is not a new one.
        if (pause != nullptr && pause->now()) {
            for (int l = 0; l < n; ++l)
                if (grp.live >> l & 1u) {
                    end[l] = leg_end::paused;
                    if (ph[l] != phase::first_stage) c[l].flags |= clock_paused;
                }
            grp.live = 0;
            break;
        }
        // The first stage where it is missing.
        unsigned m = lanes_in(phase::first_stage);
        if (m != 0) {
            for (int l = 0; l < n; ++l) {
                tt[l] = c[l].t;
                for (int j = 0; j < 4; ++j)
                    yt[j][l] = y[j][l];
                if ((m >> l & 1u) && (c[l].flags & clock_paused)) {
                    --c[l].evaluations;
                    c[l].flags &= ~clock_paused;
                }
            }
            m = grp.evaluate(m, tt, yt, k[0]);
            for (int l = 0; l < n; ++l)
                if (m >> l & 1u) ph[l] = c[l].h == 0 ? phase::first_step : phase::step;
        }
        // The automatic first step at the start of a particle's first leg
        // (k[1] holds the derivative at its trial state).
        m = lanes_in(phase::first_step);
        if (m != 0) {
            for (int l = 0; l < n; ++l)
                if (m >> l & 1u) {
                    double yl[4], k1[4], tl[4];
                    row(y, l, yl);
                    row(k[0], l, k1);
                    h[l] = first_trial(tol, hmax, yl, k1, tl);
                    for (int j = 0; j < 4; ++j)
                        yt[j][l] = tl[j];
                    tt[l] = c[l].t + h[l];
                }
            m = grp.evaluate(m, tt, yt, k[1]);
            for (int l = 0; l < n; ++l)
                if (m >> l & 1u) {
                    double yl[4], k1[4], k2[4];
                    row(y, l, yl);
                    row(k[0], l, k1);
                    row(k[1], l, k2);
                    c[l].h = first_step(tol, hmax, h[l], yl, k1, k2);
                    ph[l] = phase::step;
                }
        }
        // One step of every lane that takes one.
        m = lanes_in(phase::step);
        for (int l = 0; l < n; ++l) {
            if (!(m >> l & 1u)) continue;
            if (!(c[l].t < t_end)) { // mirrored at the leg's very end
                grp.live &= ~(1u << l);
                m &= ~(1u << l);
                continue;
            }
            h[l] = smaller(c[l].h, hmax);
            // A step that would leave a sliver lands on the leg's end, as
            // long as that step is not longer than the cap. A step cut at
            // the hold's edge ends there.
            const bool cut = (c[l].flags & clock_kink) != 0;
            landing[l] = !cut && c[l].t + 1.01 * h[l] >= t_end && t_end - c[l].t <= hmax;
            if (landing[l]) h[l] = t_end - c[l].t;
            if (!landing[l] && !(h[l] >= step_floor(c[l].t))) {
                c[l].h = h[l];
                end[l] = leg_end::floor;
                grp.live &= ~(1u << l);
                m &= ~(1u << l);
            }
        }
        if (m == 0) continue;
        m = stage(m, c2, b2, k2in, k[1]);
        m = stage(m, c3, b3, k3in, k[2]);
        m = stage(m, c4, b4, k4in, k[3]);
        m = stage(m, c5, b5, k5in, k[4]);
        m = stage(m, 1.0, b6, k6in, k[5]);
        combine(&y, h, b7, k7in, y1);
        for (int l = 0; l < n; ++l)
            if (m >> l & 1u) tt[l] = c[l].t + 1.0 * h[l];
        m = grp.evaluate(m, tt, y1, k[6]);
        // The error estimates and the controller's figures of the lanes
        // side by side (those not stepped are not used).
        column4 err;
        combine(static_cast<const column4*>(nullptr), h, be, kein, err);
        double lf[adaptive_lanes]{}, en[adaptive_lanes], lg[adaptive_lanes], ex[adaptive_lanes];
        for (int l = 0; l < n; ++l)
            lf[l] = c[l].log_facold;
        controller_columns(err, y, y1, lf, tol, en, lg, ex);
        for (int l = 0; l < n; ++l) {
            if (!(m >> l & 1u)) continue;
            double yl[4], y1l[4];
            row(y, l, yl);
            row(y1, l, y1l);
            // A step across the hold's edge about a bar is taken again, cut
            // to end there (the error estimate cannot see the kink).
            if (!(c[l].flags & clock_kink) && f.nbar > 0) {
                const double th = kink_in_step(f, h[l], yl, y1l, [&] { return stages_of(l); });
                if (th < 1 && th * h[l] >= step_floor(c[l].t)) {
                    c[l].h = th * h[l];
                    c[l].flags |= clock_kink;
                    continue;
                }
            }
            double kx[7];
            for (int i = 0; i < 7; ++i)
                kx[i] = k[i][0][l];
            const bool on = finish_step(
                g, t_end, h[l], landing[l], yl, y1l, kx, [&] { return stages_of(l); }, c[l],
                sinks != nullptr ? sinks[l] : nullptr, ph[l], en[l], lg[l], ex[l]);
            for (int j = 0; j < 4; ++j) {
                y[j][l] = on ? y1[j][l] : yl[j];
                if (on) k[0][j][l] = k[6][j][l];
            }
        }
        for (int l = 0; l < n; ++l)
            if ((grp.live >> l & 1u) && ph[l] == phase::step && !(c[l].t < t_end))
                grp.live &= ~(1u << l);
    }
    for (int l = 0; l < n; ++l) {
        if (end[l] == leg_end::diverged || end[l] == leg_end::floor) c[l].flags |= clock_stopped;
        c_out[l] = c[l];
        for (int j = 0; j < 4; ++j)
            y_out[4 * l + j] = y[j][l];
    }
}

void step_control_n(const double* err, const double* y0, const double* y1, const double* log_facold,
                    double tol, int n, double* e, double* lg, double* ex) {
    for (int i = 0; i < n; i += adaptive_lanes) {
        double ec[4][adaptive_lanes], ya[4][adaptive_lanes], yb[4][adaptive_lanes];
        double lf[adaptive_lanes], en[adaptive_lanes], l[adaptive_lanes], x[adaptive_lanes];
        for (int k = 0; k < adaptive_lanes; ++k) {
            const bool in = i + k < n;
            lf[k] = in ? log_facold[i + k] : 0.0;
            for (int j = 0; j < 4; ++j) {
                ec[j][k] = in ? err[4 * (i + k) + j] : 0.0;
                ya[j][k] = in ? y0[4 * (i + k) + j] : 1.0;
                yb[j][k] = in ? y1[4 * (i + k) + j] : 1.0;
            }
        }
        controller_columns(ec, ya, yb, lf, tol, en, l, x);
        for (int k = 0; k < adaptive_lanes && i + k < n; ++k) {
            e[i + k] = en[k];
            lg[i + k] = l[k];
            ex[i + k] = x[k];
        }
    }
}

leg_end dp_leg(const force_field& f, const geometry* g, double tol, double hmax, double* y,
               particle_clock& c, double t_end, crossing_sink* sink, divergence& div) {
    leg_end e = leg_end::reached;
    crossing_sink* const sinks[1] = {sink};
    dp_legs(f, g, tol, hmax, 1, y, &c, t_end, sinks, &div, &e);
    return e;
}

int grid_step(double t, double dt, int a, int b) {
    double q = std::ceil(t / dt);
    int it = !(q > a) ? a : (q < b ? static_cast<int>(q) : b);
    while (it > a && (it - 1) * dt >= t)
        --it;
    while (it < b && it * dt < t)
        ++it;
    return it;
}

namespace {

// A particle's crossings told to the stepping loop with their grid steps.
class grid_sink final : public crossing_sink {
  public:
    void set(leg_notes& n, int i, int a, int b, double dt) {
        n_ = &n;
        i_ = i;
        a_ = a;
        b_ = b;
        dt_ = dt;
    }
    void screen(double t, int k, double) override { n_->screen(grid_step(t, dt_, a_, b_), i_, k); }
    void wall(double t, const double* y) override { n_->wall(grid_step(t, dt_, a_, b_), i_, y); }

  private:
    leg_notes* n_ = nullptr;
    int i_ = 0, a_ = 0, b_ = 0;
    double dt_ = 0;
};

} // namespace

bool dormand_prince::advance(double* y, particle_clock* c, int i0, int i1, int a, int b,
                             leg_notes& notes, leg_stop& stop) const {
    const double t_end = b * dt_;
    // The notes answer whether to pause.
    struct asked final : leg_pause {
        leg_notes& n;
        explicit asked(leg_notes& n_) : n(n_) {}
        bool now() override { return n.pause(); }
    } pause(notes);
    grid_sink sink[adaptive_lanes];
    crossing_sink* sinks[adaptive_lanes];
    for (int l = 0; l < adaptive_lanes; ++l)
        sinks[l] = &sink[l];
    for (int i = i0; i < i1; i += adaptive_lanes) {
        const int n = i1 - i < adaptive_lanes ? i1 - i : adaptive_lanes;
        for (int l = 0; l < n; ++l)
            sink[l].set(notes, i + l, a, b, dt_);
        particle_clock* ci = c + (i - i0);
        double* yi = y + 4 * static_cast<long long>(i - i0);
        divergence div[adaptive_lanes];
        leg_end e[adaptive_lanes];
        dp_legs(f_, &g_, tol_, hmax_, n, yi, ci, t_end, sinks, div, e, &pause);
        bool paused = false;
        for (int l = 0; l < n; ++l) {
            if (e[l] == leg_end::paused) paused = true;
            if (e[l] != leg_end::diverged && e[l] != leg_end::floor) continue;
            const double when = e[l] == leg_end::floor ? ci[l].t : div[l].t;
            const long long at = loop_order(grid_step(when, dt_, a, b), i + l);
            if (at >= stop.at) continue;
            stop.at = at;
            stop.floor = e[l] == leg_end::floor;
            stop.div = div[l];
            stop.t = ci[l].t;
            stop.x = yi[4 * l];
            stop.y = yi[4 * l + 1];
            stop.h = ci[l].h;
        }
        if (paused) return false;
    }
    return true;
}
