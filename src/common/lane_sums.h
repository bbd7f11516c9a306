// Horizontal sums of the eight lanes of an AVX2 register, in the two orders
// the kernels are written against, and eight such sums at once.
#pragma once

#include <immintrin.h>

namespace quorel_kelvaro::kernels {

// Adds the eight lanes of v in lane order 0 to 7.
inline float sum_lanes_in_order(__m256 v) {
    alignas(32) float lanes[8];
    _mm256_store_ps(lanes, v);
    float s = lanes[0];
    for (int t = 1; t < 8; ++t) s += lanes[t];
    return s;
}

// Adds the eight lanes of v as ((l0 + l4) + (l2 + l6)) + ((l1 + l5) + (l3 + l7)).
// The pair kernels, the byte-row scans and the stage bounds are written to
// give the bits of this order, so it must not change.
inline float sum_lanes(__m256 v) {
    __m128 low = _mm256_castps256_ps128(v);
    __m128 high = _mm256_extractf128_ps(v, 1);
    low = _mm_add_ps(low, high);
    low = _mm_add_ps(low, _mm_movehl_ps(low, low));
    low = _mm_add_ss(low, _mm_shuffle_ps(low, low, 1));
    return _mm_cvtss_f32(low);
}

// out lane r = sum_lanes(v[r]), with the same additions.
__attribute__((always_inline)) inline __m256 sum_lanes_of_eight(const __m256 (&v)[8]) {
    __m256 a[4];
    for (int p = 0; p < 4; ++p)
        a[p] = _mm256_add_ps(_mm256_permute2f128_ps(v[2 * p], v[2 * p + 1], 0x20),
                             _mm256_permute2f128_ps(v[2 * p], v[2 * p + 1], 0x31));
    // a[p]: lanes 0..3 hold v_t + v_(t+4) of row 2p, lanes 4..7 those of row 2p+1.
    __m256 b[2];
    for (int p = 0; p < 2; ++p)
        b[p] = _mm256_add_ps(_mm256_shuffle_ps(a[2 * p], a[2 * p + 1], _MM_SHUFFLE(1, 0, 1, 0)),
                             _mm256_shuffle_ps(a[2 * p], a[2 * p + 1], _MM_SHUFFLE(3, 2, 3, 2)));
    // b[p]: (a0 + a2, a1 + a3) of rows 4p, 4p+2 in the low half, 4p+1, 4p+3 in the high half.
    const __m256 s = _mm256_add_ps(_mm256_shuffle_ps(b[0], b[1], _MM_SHUFFLE(2, 0, 2, 0)),
                                   _mm256_shuffle_ps(b[0], b[1], _MM_SHUFFLE(3, 1, 3, 1)));
    // s: rows 0, 2, 4, 6 in the low half, 1, 3, 5, 7 in the high half.
    return _mm256_permutevar8x32_ps(s, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
}

}  // namespace quorel_kelvaro::kernels
