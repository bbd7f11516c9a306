// The index's pair order as one integer key, so that pairs can be cut and
// compared as plain unsigned numbers.
#pragma once

#include <immintrin.h>

#include <cmath>
#include <cstdint>
#include <cstring>

namespace quorel_kelvaro::kernels {

// The pair order of the index (score_then_id_less) as one unsigned integer:
// the score's bits made monotone in the high half (both zeros alike, every
// NaN above +inf), the id in the low half. Ids are never negative, so
// a < b in pair order exactly when pair_order_key(a) < pair_order_key(b),
// and distinct ids give distinct keys.

inline uint32_t monotone_score_bits(float score) {
    if (std::isnan(score)) return 0xFFFFFFFFu;
    const float folded = score + 0.0f;  // -0 becomes +0, every other value stays
    uint32_t bits;
    std::memcpy(&bits, &folded, sizeof bits);
    return (bits & 0x80000000u) != 0 ? ~bits : bits | 0x80000000u;
}

inline uint64_t pair_order_key(float score, int32_t id) {
    return (static_cast<uint64_t>(monotone_score_bits(score)) << 32) | static_cast<uint32_t>(id);
}

// monotone_score_bits of eight scores at once.
inline __m256i monotone_score_bits8(__m256 scores) {
    const __m256i bits = _mm256_castps_si256(_mm256_add_ps(scores, _mm256_setzero_ps()));
    const __m256i flip = _mm256_or_si256(_mm256_srai_epi32(bits, 31), _mm256_set1_epi32(INT32_MIN));
    const __m256i nan = _mm256_castps_si256(_mm256_cmp_ps(scores, scores, _CMP_UNORD_Q));
    return _mm256_or_si256(_mm256_xor_si256(bits, flip), nan);
}

}  // namespace quorel_kelvaro::kernels
