// The corpus projection pass for one block of prepared rows: their stage
// projections, 8-bit codes and residual norms.
#include <cmath>

#include "index/kelvaro_l2.h"
#include "index/building/row_projection.h"

namespace quorel_kelvaro {

namespace {

// The norm of what a projection leaves out of a row of effective norm vn;
// never a NaN from a rounding that makes the difference negative. Its
// rounding, and a residual that cancelled to 0, are allowed for in
// docs/certified_bounds.md, step 6.
float residual_norm(float vn, float projected_squares) {
    const float vn_squared = vn * vn;
    const float d = vn_squared - projected_squares;
    return d > 0.0f ? std::sqrt(d) : 0.0f;
}

}  // namespace

void KelvaroL2::project_block(const float* rows, int64_t first, int count,
                              const StageProjector& projector, const BlockScratch::Slot& work) {
    const bool keep_floats = cfg_.quant == QuantMode::NONE;
    const bool keep_codes = !keep_floats || cfg_.scan_int8;
    const int s1 = projector.stage1_dim();
    const int s2 = projector.stage2_dim();
    // Float projections are written straight into their tables: the block's
    // documents are consecutive rows there.
    float* p1 = keep_floats ? pr1_f_ + first * s1 : work.stage1;
    float* p2 = keep_floats && s2 > 0 ? pr2_f_ + first * s2 : work.stage2;
    projector.project(rows, count, p1, p2);

    sums_of_squares(p1, count, s1, work.squares);
    for (int r = 0; r < count; ++r) {
        const int64_t i = first + r;
        e1_[i] = residual_norm(vn_eff_[i], work.squares[r]);
        if (keep_codes)
            stage1_codes_clamped_[i] =
                store_codes(p1 + static_cast<int64_t>(r) * s1, scale1_, s1, pr1_q8_ + i * s1);
    }
    if (s2 == 0) return;
    sums_of_squares(p2, count, s2, work.squares);
    for (int r = 0; r < count; ++r) {
        const int64_t i = first + r;
        e2_[i] = residual_norm(vn_eff_[i], work.squares[r]);
        if (keep_codes)
            store_codes(p2 + static_cast<int64_t>(r) * s2, scale2_, s2, pr2_q8_ + i * s2);
    }
}

}  // namespace quorel_kelvaro
