// Projecting prepared rows onto a basis, coding the projections and
// calibrating the code scales: the build and the installation of caller bases
// share these, so the same row and basis give the same bits in both tables
// (a block of rows projected at once equals each row projected alone).
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

#include "common/instruction_set.h"
#include "common/pair_dots.h"
#include "common/projection_tiles.h"
#include "common/projection_tiles_wide.h"
#include "index/building/int8_codes.h"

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

// squares[r] = the sum of the squares of row r's s projections, accumulated
// as project_row does, for count rows of s values. Eight rows at a time, so
// that their chains of fused multiply-adds run side by side.
inline void sums_of_squares(const float* projections, int count, int s, float* squares) {
    int r = 0;
    for (; r + 8 <= count; r += 8) {
        const float* block = projections + static_cast<int64_t>(r) * s;
        float sums[8] = {0, 0, 0, 0, 0, 0, 0, 0};
        for (int j = 0; j < s; ++j)
            for (int t = 0; t < 8; ++t) {
                const float p = block[static_cast<int64_t>(t) * s + j];
                sums[t] = std::fma(p, p, sums[t]);
            }
        for (int t = 0; t < 8; ++t) squares[r + t] = sums[t];
    }
    for (; r < count; ++r) {
        const float* row = projections + static_cast<int64_t>(r) * s;
        float sum = 0.0f;
        for (int j = 0; j < s; ++j) sum = std::fma(row[j], row[j], sum);
        squares[r] = sum;
    }
}

// The bases of both stages as the tiled projection kernel reads them, made
// once per set of bases: blocks of rows are then projected on both stages
// with the bits of project_row.
class StageProjector {
public:
    // P1: s1 x dim, P2: s2 x dim; a stage of dimension 0 or less projects
    // nothing (P2 may then be null).
    StageProjector(const float* P1, int s1, const float* P2, int s2, int dim)
        : s1_(s1 > 0 ? s1 : 0), s2_(s2 > 0 ? s2 : 0), dim_(dim),
          wide_(kernels::use_sixteen_lanes()),
          group_(wide_ ? kernels::kWideBasisGroup : kernels::kBasisGroup),
          stage1_(static_cast<size_t>(kernels::interleaved_basis_size(s1_, dim, group_))),
          stage2_(static_cast<size_t>(kernels::interleaved_basis_size(s2_, dim, group_))) {
        if (s1_ > 0) kernels::interleave_basis(P1, s1_, dim, stage1_.data(), group_);
        if (s2_ > 0) kernels::interleave_basis(P2, s2_, dim, stage2_.data(), group_);
    }

    // Projections of count rows of dim values: count x s1 into p1 and
    // count x s2 into p2; a stage without rows leaves its output untouched.
    void project(const float* rows, int count, float* p1, float* p2) const {
        project_stage(rows, count, stage1_, s1_, p1);
        project_stage(rows, count, stage2_, s2_, p2);
    }

    int stage1_dim() const { return s1_; }
    int stage2_dim() const { return s2_; }

private:
    void project_stage(const float* rows, int count, const std::vector<float>& interleaved, int s,
                       float* out) const {
        if (wide_)
            kernels::project_rows_avx512(rows, count, dim_, interleaved.data(), s, out);
        else
            kernels::project_rows(rows, count, dim_, interleaved.data(), s, out);
    }

    int s1_, s2_, dim_;
    // Whether the sixteen-lane variant runs (the same bits), and so the
    // width of the basis groups.
    bool wide_;
    int group_;
    std::vector<float> stage1_, stage2_;
};

// Writes the 8-bit codes of s projections on coordinates of the given scales;
// returns whether any of them had to be clamped (false for s = 0). Codes go
// 32 or 8 at a time by the vector rule and the rest one by one; all give the
// codes of the scalar rule.
inline bool store_codes(const float* projections, const float* scale, int s, int8_t* codes) {
    bool clamped = false;
    int j = 0;
    for (; j + 32 <= s; j += 32)
        clamped = int8_codes32(projections + j, scale + j, codes + j) || clamped;
    for (; j + 8 <= s; j += 8)
        clamped = int8_codes8(projections + j, scale + j, codes + j) || clamped;
    for (; j < s; ++j) {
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
