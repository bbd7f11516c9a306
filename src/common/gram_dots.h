// Dot products of float rows summed in double, for the Gram matrix of a
// projection basis. A product of two floats is exact in double, so each
// addition is the only rounding: lane t of four accumulates the products of
// the indices j = 4m + t over the whole blocks of four, the lanes are added
// as (lane 0 + lane 1) + (lane 2 + lane 3), then the remaining products are
// added one at a time. gram_dot_reference is the bit-exact twin of every
// entry of gram_dots4 and gram_dots2x4; whichever rows a caller groups, an
// entry's bits are the same.
#pragma once

#include <immintrin.h>

#include <cstdint>

namespace quorel_kelvaro::kernels {

inline double gram_dot_reference(const float* a, const float* b, int64_t n) {
    double lane[4] = {0.0, 0.0, 0.0, 0.0};
    const int64_t whole = n / 4 * 4;
    for (int64_t j = 0; j < whole; j += 4)
        for (int t = 0; t < 4; ++t)
            lane[t] += static_cast<double>(a[j + t]) * static_cast<double>(b[j + t]);
    double sum = (lane[0] + lane[1]) + (lane[2] + lane[3]);
    for (int64_t j = whole; j < n; ++j) sum += static_cast<double>(a[j]) * static_cast<double>(b[j]);
    return sum;
}

namespace detail {

// (lane 0 + lane 1) + (lane 2 + lane 3) of four accumulated lanes.
inline double gram_lanes(__m256d lanes) {
    alignas(32) double lane[4];
    _mm256_store_pd(lane, lanes);
    return (lane[0] + lane[1]) + (lane[2] + lane[3]);
}

}  // namespace detail

// out[r] = gram_dot_reference(a, b[r], n) for r < 4, reading a once per step.
// The multiply-adds are fused, which changes nothing: every product is exact.
inline void gram_dots4(const float* a, const float* const b[4], int64_t n, double out[4]) {
    __m256d acc0 = _mm256_setzero_pd(), acc1 = _mm256_setzero_pd();
    __m256d acc2 = _mm256_setzero_pd(), acc3 = _mm256_setzero_pd();
    const int64_t whole = n / 4 * 4;
    for (int64_t j = 0; j < whole; j += 4) {
        const __m256d x = _mm256_cvtps_pd(_mm_loadu_ps(a + j));
        acc0 = _mm256_fmadd_pd(x, _mm256_cvtps_pd(_mm_loadu_ps(b[0] + j)), acc0);
        acc1 = _mm256_fmadd_pd(x, _mm256_cvtps_pd(_mm_loadu_ps(b[1] + j)), acc1);
        acc2 = _mm256_fmadd_pd(x, _mm256_cvtps_pd(_mm_loadu_ps(b[2] + j)), acc2);
        acc3 = _mm256_fmadd_pd(x, _mm256_cvtps_pd(_mm_loadu_ps(b[3] + j)), acc3);
    }
    const __m256d accumulated[4] = {acc0, acc1, acc2, acc3};
    for (int r = 0; r < 4; ++r) {
        double sum = detail::gram_lanes(accumulated[r]);
        for (int64_t j = whole; j < n; ++j)
            sum += static_cast<double>(a[j]) * static_cast<double>(b[r][j]);
        out[r] = sum;
    }
}

// out[t][r] = gram_dot_reference(a[t], b[r], n) for t < 2 and r < 4: two
// rows against four, each step's eight products from six loads.
inline void gram_dots2x4(const float* const a[2], const float* const b[4], int64_t n, double out[2][4]) {
    __m256d acc[2][4];
    for (auto& row : acc)
        for (auto& lane : row) lane = _mm256_setzero_pd();
    const int64_t whole = n / 4 * 4;
    for (int64_t j = 0; j < whole; j += 4) {
        const __m256d x0 = _mm256_cvtps_pd(_mm_loadu_ps(a[0] + j));
        const __m256d x1 = _mm256_cvtps_pd(_mm_loadu_ps(a[1] + j));
        for (int r = 0; r < 4; ++r) {
            const __m256d y = _mm256_cvtps_pd(_mm_loadu_ps(b[r] + j));
            acc[0][r] = _mm256_fmadd_pd(x0, y, acc[0][r]);
            acc[1][r] = _mm256_fmadd_pd(x1, y, acc[1][r]);
        }
    }
    for (int t = 0; t < 2; ++t)
        for (int r = 0; r < 4; ++r) {
            double sum = detail::gram_lanes(acc[t][r]);
            for (int64_t j = whole; j < n; ++j)
                sum += static_cast<double>(a[t][j]) * static_cast<double>(b[r][j]);
            out[t][r] = sum;
        }
}

}  // namespace quorel_kelvaro::kernels
