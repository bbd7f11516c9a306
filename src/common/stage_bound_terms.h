// The query's side of a stage bound, as the index hands it to the stage-bound
// kernels (stage_bounds.h).
#pragma once

namespace quorel_kelvaro::kernels {

// The query's side of one stage: its projection, the code scales (8-bit
// codes only), its residual norm, its 8-bit margin and the safety margin.
struct StageBoundTerms {
    const float* pq = nullptr;
    const float* scale = nullptr;
    int size = 0;
    float qr = 0.0f;
    float qm = 0.0f;
    float margin = 0.0f;
};

}  // namespace quorel_kelvaro::kernels
