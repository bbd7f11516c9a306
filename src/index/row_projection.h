// Projecting one prepared row onto a basis, coding the projections and
// calibrating the code scales: the build and the installation of caller bases
// share these, so the same row and basis give the same bits in both tables.
#pragma once

#include <cmath>
#include <cstdint>

#include "common/kernels.h"
#include "index/int8_codes.h"

namespace quorel_kelvaro {

// Projections of one row of dim values on s basis rows (row-major, s x dim)
// into projections, and the sum of their squares, accumulated by fused
// multiply-add in coordinate order. s = 0 writes nothing and returns 0.
inline float project_row(const float* row, const float* basis, int dim, int s, float* projections) {
    float squares = 0.0f;
    for (int j = 0; j < s; ++j) {
        projections[j] = kernels::dot_blocked8(row, basis + static_cast<int64_t>(j) * dim, dim);
        squares = std::fma(projections[j], projections[j], squares);
    }
    return squares;
}

// Writes the 8-bit codes of s projections on coordinates of the given scales;
// returns whether any of them had to be clamped (false for s = 0).
inline bool store_codes(const float* projections, const float* scale, int s, int8_t* codes) {
    bool clamped = false;
    for (int j = 0; j < s; ++j) {
        const float code = int8_code_unclamped(projections[j], scale[j]);
        codes[j] = clamp_int8_code(code);
        clamped = clamped || int8_code_out_of_range(code);
    }
    return clamped;
}

// Raises each maxabs[j] to |p[j]| where that is larger (calibration maxima).
inline void raise_maxima(const float* p, int s, float* maxabs) {
    for (int j = 0; j < s; ++j) {
        const float a = std::fabs(p[j]);
        if (a > maxabs[j]) maxabs[j] = a;
    }
}

// The calibrated scales of s coordinates from their maxima.
inline void scales_from_maxima(const float* maxabs, int s, float* scale) {
    for (int j = 0; j < s; ++j) scale[j] = calibrated_scale(maxabs[j]);
}

}  // namespace quorel_kelvaro
