// The vector types of AVX2 and AVX-512 that the lane kernels are written
// over, and the primitives every kernel takes on them: a double in every
// lane, loads and stores, the magnitude and the square root. Included by
// lanes_paths.inc and adaptive_paths.inc, whose kernels add primitives of
// their own under targets that hold these ones (and so inline them).
#pragma once

#if defined(__x86_64__)
#include <immintrin.h>

namespace avx2 {
namespace {

#define VECTOR_BASICS __attribute__((target("avx2")))
using V = __m256d;
using M = __m256d;
constexpr int width = 4;

VECTOR_BASICS inline V splat(double d) {
    return _mm256_set1_pd(d);
}
VECTOR_BASICS inline V load(const double* p) {
    return _mm256_loadu_pd(p);
}
VECTOR_BASICS inline void store(double* p, V v) {
    _mm256_storeu_pd(p, v);
}
VECTOR_BASICS inline V vabs(V v) {
    return _mm256_andnot_pd(_mm256_set1_pd(-0.0), v);
}
VECTOR_BASICS inline V vsqrt(V v) {
    return _mm256_sqrt_pd(v);
}
#undef VECTOR_BASICS

} // namespace
} // namespace avx2

// (GCC 12's AVX-512 headers fill the unused source of an intrinsic with an
// undefined value, which its warnings take for an uninitialised variable.)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
namespace avx512 {
namespace {

#define VECTOR_BASICS __attribute__((target("avx512f,avx512dq,avx2")))
using V = __m512d;
using M = __mmask8;
constexpr int width = 8;

VECTOR_BASICS inline V splat(double d) {
    return _mm512_set1_pd(d);
}
VECTOR_BASICS inline V load(const double* p) {
    return _mm512_loadu_pd(p);
}
VECTOR_BASICS inline void store(double* p, V v) {
    _mm512_storeu_pd(p, v);
}
VECTOR_BASICS inline V vabs(V v) {
    return _mm512_castsi512_pd(
        _mm512_andnot_si512(_mm512_castpd_si512(_mm512_set1_pd(-0.0)), _mm512_castpd_si512(v)));
}
VECTOR_BASICS inline V vsqrt(V v) {
    return _mm512_sqrt_pd(v);
}
#undef VECTOR_BASICS

} // namespace
} // namespace avx512
#pragma GCC diagnostic pop
#endif
