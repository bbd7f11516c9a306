// The 8-bit code of a projected value and the scale that a coordinate's codes
// are calibrated with. Every writer of codes (build, installed bases, loaded
// files) uses these two rules, so the bounds read the same codes everywhere.
#pragma once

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

// Code of value p on a coordinate of scale s > 0.
inline int8_t int8_code(float p, float s) { return clamp_int8_code(int8_code_unclamped(p, s)); }

// Whether the code of p on a coordinate of scale s had to be clamped.
inline bool int8_code_clamps(float p, float s) {
    return int8_code_out_of_range(int8_code_unclamped(p, s));
}

// Scale of a coordinate whose calibration values reach magnitude max_abs:
// max_abs / 127 * 1.05, at least 1e-10. A calibration value then has a code of
// magnitude at most 121.
inline float calibrated_scale(float max_abs) {
    const float scale = max_abs / 127.0f * 1.05f;
    return scale < 1e-10f ? 1e-10f : scale;
}

}  // namespace quorel_kelvaro
