// Dot products of one pair of float rows (and of 8-bit codes with a float
// query) in the fixed orders the index and the engine rely on.
#pragma once

#include <immintrin.h>

#include <cmath>
#include <cstdint>

#include "common/lane_sums.h"

namespace quorel_kelvaro::kernels {

// Fixed-order dot product of the projection pass: with n >= 8, partial sum t
// accumulates a[8k+t]*b[8k+t] over the whole blocks by fused multiply-add, the
// eight partial sums are added in order 0..7, then the remaining products are
// added one at a time. With n < 8 the products are added one at a time.

inline float dot_blocked8_reference(const float* a, const float* b, int n) {
    float s = 0.0f;
    int j = 0;
    if (n >= 8) {
        float partial[8] = {0, 0, 0, 0, 0, 0, 0, 0};
        const int blocks = n / 8;
        for (int k = 0; k < blocks; ++k)
            for (int t = 0; t < 8; ++t)
                partial[t] = std::fma(a[8 * k + t], b[8 * k + t], partial[t]);
        s = partial[0];
        for (int t = 1; t < 8; ++t) s += partial[t];
        j = blocks * 8;
    }
    for (; j < n; ++j) s += a[j] * b[j];
    return s;
}

inline float dot_blocked8(const float* a, const float* b, int n) {
    float s = 0.0f;
    int j = 0;
    if (n >= 8) {
        __m256 acc = _mm256_setzero_ps();
        const int whole = (n / 8) * 8;
        for (; j < whole; j += 8)
            acc = _mm256_fmadd_ps(_mm256_loadu_ps(a + j), _mm256_loadu_ps(b + j), acc);
        s = sum_lanes_in_order(acc);
    }
    for (; j < n; ++j) s += a[j] * b[j];
    return s;
}

// ---------------------------------------------------------------------------
// Dot product of 16 floats per step in two accumulators of fused multiply-adds,
// one step of 8 more into the first, the lanes added by sum_lanes, then the rest
// one at a time by fused multiply-add. dot_partials_reference is its bit-exact
// twin; dot_in_order adds the same products in index order, so it equals dot only
// where no addition rounds.

inline float dot(const float* a, const float* b, int n) {
    __m256 acc0 = _mm256_setzero_ps();
    __m256 acc1 = _mm256_setzero_ps();
    int j = 0;
    for (; j + 16 <= n; j += 16) {
        acc0 = _mm256_fmadd_ps(_mm256_loadu_ps(a + j), _mm256_loadu_ps(b + j), acc0);
        acc1 = _mm256_fmadd_ps(_mm256_loadu_ps(a + j + 8), _mm256_loadu_ps(b + j + 8), acc1);
    }
    if (j + 8 <= n) {
        acc0 = _mm256_fmadd_ps(_mm256_loadu_ps(a + j), _mm256_loadu_ps(b + j), acc0);
        j += 8;
    }
    float s = sum_lanes(_mm256_add_ps(acc0, acc1));
    for (; j < n; ++j) s = std::fma(a[j], b[j], s);
    return s;
}

// ---------------------------------------------------------------------------
// Dot product in index order: each product rounded, then added to the running
// sum, j = 0, 1, ..., n-1, without fused multiply-adds. Used where the result
// must not depend on the summation order (anchor construction, the norms of
// stored rows and queries). The arithmetic is scalar by nature: the loop is
// its own definition.

inline float dot_in_order(const float* a, const float* b, int n) {
    float s = 0.0f;
    for (int j = 0; j < n; ++j) s += a[j] * b[j];
    return s;
}

// dot of one pair, written out partial by partial: the arithmetic that both
// dot and the block kernels of the query groups perform. The sixteen partials
// are dot's two accumulators lane by lane, and the tree is sum_lanes' order.
inline float dot_partials_reference(const float* a, const float* b, int n) {
    float p[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    int j = 0;
    for (; j + 16 <= n; j += 16)
        for (int t = 0; t < 16; ++t) p[t] = std::fma(a[j + t], b[j + t], p[t]);
    if (j + 8 <= n) {
        for (int t = 0; t < 8; ++t) p[t] = std::fma(a[j + t], b[j + t], p[t]);
        j += 8;
    }
    float w[8];
    for (int t = 0; t < 8; ++t) w[t] = p[t] + p[t + 8];
    float s = ((w[0] + w[4]) + (w[2] + w[6])) + ((w[1] + w[5]) + (w[3] + w[7]));
    for (; j < n; ++j) s = std::fma(a[j], b[j], s);
    return s;
}

// ---------------------------------------------------------------------------
// Bound dot of 8-bit codes: sum over j of (code[j] * scale[j]) * pq[j],
// 16 codes per step in two accumulators, the lanes added by sum_lanes, then
// the rest one at a time. dot_scaled_codes_plain adds the same products in
// index order, so it equals the kernel only where no addition rounds;
// stage_bound_of_codes_reference (stage_bounds.h) forms this dot bit for bit
// inside its bound.

inline float dot_scaled_codes_plain(const int8_t* codes, const float* scale, const float* pq, int n) {
    float s = 0.0f;
    for (int j = 0; j < n; ++j) s += (static_cast<float>(codes[j]) * scale[j]) * pq[j];
    return s;
}

inline float dot_scaled_codes(const int8_t* codes, const float* scale, const float* pq, int n) {
    __m256 acc0 = _mm256_setzero_ps();
    __m256 acc1 = _mm256_setzero_ps();
    int j = 0;
    for (; j + 16 <= n; j += 16) {
        const __m128i packed = _mm_loadu_si128(reinterpret_cast<const __m128i*>(codes + j));
        const __m256 low = _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(packed));
        const __m256 high = _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(_mm_srli_si128(packed, 8)));
        acc0 = _mm256_fmadd_ps(_mm256_mul_ps(low, _mm256_loadu_ps(scale + j)),
                               _mm256_loadu_ps(pq + j), acc0);
        acc1 = _mm256_fmadd_ps(_mm256_mul_ps(high, _mm256_loadu_ps(scale + j + 8)),
                               _mm256_loadu_ps(pq + j + 8), acc1);
    }
    float s = sum_lanes(_mm256_add_ps(acc0, acc1));
    for (; j < n; ++j) s = std::fma(static_cast<float>(codes[j]) * scale[j], pq[j], s);
    return s;
}

}  // namespace quorel_kelvaro::kernels
