// The 8-bit code of a projected value and the scale that a coordinate's codes
// are calibrated with. Every writer of codes (build, installed bases, loaded
// files) uses these two rules, so the bounds read the same codes everywhere.
#pragma once

#include <immintrin.h>

#include <cmath>
#include <cstdint>

namespace quorel_kelvaro {

// The code before its clamp: p / s plus one half away from zero (the sign
// taken from p, so -0.0 counts as positive), truncated toward zero. The sum is
// rounded before the truncation, which makes 0.49999997 give 1.
inline float int8_code_unclamped(float p, float s) {
    const float q = p / s;
    const float t = p >= 0.0f ? q + 0.5f : q - 0.5f;
    return std::trunc(t);
}

// An unclamped code clamped to -128..127 as a value, so quotients beyond the
// int32 range clamp too; a NaN gives 0.
inline int8_t clamp_int8_code(float c) {
    if (c >= 127.0f) return 127;
    if (c <= -128.0f) return -128;
    if (std::isnan(c)) return 0;
    return static_cast<int8_t>(c);
}

// Whether an unclamped code had to be clamped (or is not a number): the code
// then stands for a value farther than half a step from its projection.
inline bool int8_code_out_of_range(float c) { return !(c >= -128.0f && c <= 127.0f); }

// Whether any of count stored codes lies at an end of the range: codes kept
// without their projections may have been clamped exactly there.
inline bool codes_reach_range_end(const int8_t* codes, int count) {
    for (int j = 0; j < count; ++j)
        if (codes[j] == 127 || codes[j] == -128) return true;
    return false;
}

// Code of value p on a coordinate of scale s > 0.
inline int8_t int8_code(float p, float s) { return clamp_int8_code(int8_code_unclamped(p, s)); }

// Whether the code of p on a coordinate of scale s had to be clamped.
inline bool int8_code_clamps(float p, float s) {
    return int8_code_out_of_range(int8_code_unclamped(p, s));
}

// The code rule on eight values at once, as 32-bit lanes: lane b is
// int8_code(p[b], s[b]), by one vector division (rounded as the scalar one
// is); in_range gets the lanes that needed no clamp (not int8_code_clamps).
inline __m256i int8_code_words8(const float* p, const float* s, __m256& in_range) {
    const __m256 value = _mm256_loadu_ps(p);
    const __m256 quotient = _mm256_div_ps(value, _mm256_loadu_ps(s));
    // The half takes the sign bit of p. The rule's test p >= 0 differs from
    // that bit only at -0.0, whose quotient gives code 0 with either half,
    // and at a NaN, which stays a NaN.
    const __m256 half = _mm256_or_ps(_mm256_and_ps(value, _mm256_set1_ps(-0.0f)),
                                     _mm256_set1_ps(0.5f));
    const __m256 t = _mm256_add_ps(quotient, half);
    // Truncating after the clamp to -128..127 gives the clamp of the
    // truncation, so the conversion truncates. A NaN comes out of max as
    // -128 (max gives its second operand) and is then cleared to 0.
    const __m256 clamped = _mm256_min_ps(_mm256_max_ps(t, _mm256_set1_ps(-128.0f)),
                                         _mm256_set1_ps(127.0f));
    const __m256 ordered = _mm256_cmp_ps(t, t, _CMP_ORD_Q);
    // The truncation of t lies in -128..127 exactly when -129 < t < 128.
    in_range = _mm256_and_ps(_mm256_cmp_ps(t, _mm256_set1_ps(-129.0f), _CMP_GT_OQ),
                             _mm256_cmp_ps(t, _mm256_set1_ps(128.0f), _CMP_LT_OQ));
    return _mm256_cvttps_epi32(_mm256_and_ps(clamped, ordered));
}

// codes[b] = int8_code(p[b], s[b]) for b = 0 .. 7; returns whether any of
// them had to be clamped (int8_code_clamps).
inline bool int8_codes8(const float* p, const float* s, int8_t* codes) {
    __m256 in_range;
    const __m256i words = int8_code_words8(p, s, in_range);
    const __m128i halves = _mm_packs_epi32(_mm256_castsi256_si128(words),
                                           _mm256_extracti128_si256(words, 1));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(codes), _mm_packs_epi16(halves, halves));
    return _mm256_movemask_ps(in_range) != 0xff;
}

// codes[b] = int8_code(p[b], s[b]) for b = 0 .. 31; returns whether any of
// them had to be clamped.
inline bool int8_codes32(const float* p, const float* s, int8_t* codes) {
    __m256 in_range[4];
    __m256i words[4];
    for (int g = 0; g < 4; ++g) words[g] = int8_code_words8(p + 8 * g, s + 8 * g, in_range[g]);
    // The saturating packs interleave the four groups by 128-bit lane; the
    // permutation puts their 4-byte pieces back in order.
    const __m256i bytes = _mm256_packs_epi16(_mm256_packs_epi32(words[0], words[1]),
                                             _mm256_packs_epi32(words[2], words[3]));
    const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(codes),
                        _mm256_permutevar8x32_epi32(bytes, order));
    const __m256 all = _mm256_and_ps(_mm256_and_ps(in_range[0], in_range[1]),
                                     _mm256_and_ps(in_range[2], in_range[3]));
    return _mm256_movemask_ps(all) != 0xff;
}

// Scale of a coordinate whose calibration values reach magnitude max_abs:
// max_abs / 127 * 1.05, at least 1e-10. A calibration value then has a code of
// magnitude at most 121.
inline float calibrated_scale(float max_abs) {
    const float scale = max_abs / 127.0f * 1.05f;
    return scale < 1e-10f ? 1e-10f : scale;
}

}  // namespace quorel_kelvaro
