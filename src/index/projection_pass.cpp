// The corpus projection pass: one batch of prepared rows into the stage
// projections, 8-bit codes and residual norms of its documents.
#include <cmath>
#include <cstring>
#include <vector>

#include "index/kelvaro_l2.h"
#include "index/row_projection.h"

namespace quorel_kelvaro {

namespace {

// The norm of what a projection leaves out of a row of effective norm vn;
// never a NaN from a rounding that makes the difference negative.
float residual_norm(float vn, float projected_squares) {
    const float vn_squared = vn * vn;
    const float d = vn_squared - projected_squares;
    return d > 0.0f ? std::sqrt(d) : 0.0f;
}

}  // namespace

void KelvaroL2::project_batch(const float* rows, int dim, int s1, int s2, int first, int count) {
    const bool keep_floats = cfg_.quant == QuantMode::NONE;
    const bool keep_codes = !keep_floats || cfg_.scan_int8;
    const int stage1 = s1 > 0 ? s1 : 0;
    const int stage2 = s2 > 0 ? s2 : 0;

#pragma omp parallel
    {
        // Working storage of one thread, reused for every document it takes.
        std::vector<float> p1(static_cast<size_t>(stage1));
        std::vector<float> p2(static_cast<size_t>(stage2));
#pragma omp for schedule(static)
        for (int r = 0; r < count; ++r) {
            const int64_t i = static_cast<int64_t>(first) + r;
            const float* v = rows + static_cast<int64_t>(r) * dim;
            const float vn = vn_eff_[i];

            const float ss1 = project_row(v, P1_, dim, stage1, p1.data());
            if (keep_floats && stage1 > 0)
                std::memcpy(pr1_f_ + i * stage1, p1.data(), sizeof(float) * stage1);
            if (keep_codes)
                stage1_codes_clamped_[i] = store_codes(p1.data(), scale1_, stage1, pr1_q8_ + i * stage1);
            e1_[i] = residual_norm(vn, ss1);

            if (stage2 > 0) {
                const float ss2 = project_row(v, P2_, dim, stage2, p2.data());
                if (keep_floats) std::memcpy(pr2_f_ + i * stage2, p2.data(), sizeof(float) * stage2);
                if (keep_codes) store_codes(p2.data(), scale2_, stage2, pr2_q8_ + i * stage2);
                e2_[i] = residual_norm(vn, ss2);
            }
        }
    }
}

}  // namespace quorel_kelvaro
