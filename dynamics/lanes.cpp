// Several particles stepped side by side, one per vector lane, on the fast
// exact x^1.5 of pow15.inc; the kernels of each instruction set are in
// lanes_paths.inc, the code path is chosen here.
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
#include "pow15.inc"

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

#include "lanes_paths.inc"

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
    // The vector kernels know the inverse square alone: a law of the table
    // other than it takes the particles one at a time, through dgl.
    if (f.law != nullptr) return accelerations_plain(f, x, y, n, live, ax, ay);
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
