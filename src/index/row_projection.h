// Projecting one prepared row onto a basis and coding the projections: the
// build's projection pass and the installation of caller bases share these,
// so the same row and basis give the same bits in both tables.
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
        codes[j] = int8_code(projections[j], scale[j]);
        clamped = clamped || int8_code_clamps(projections[j], scale[j]);
    }
    return clamped;
}

}  // namespace quorel_kelvaro
