// The index's GPU stage-1 scan: switching it on, keeping the device copy of
// the stage-1 tables in step with the index's own tables, and the scan of
// one query on the device.
//
// The process holds one resident set of stage-1 tables, which any index or
// the module functions may replace. An index therefore remembers which
// resident set it uploaded and which version of its tables that was, and
// scans on the device only while both still hold; otherwise its search takes
// the processor scan.
#include <memory>
#include <vector>

#include "gpu/gpu_backend.h"
#include "gpu/gpu_stage1.h"
#include "index/kelvaro_l2.h"
#include "speed/speed_engine.h"

namespace quorel_kelvaro {

bool KelvaroL2::enable_gpu_stage1(Writing& /*writing*/, const std::string& opencl_lib) {
    if (!built_ || pr1_f_ == nullptr || e1_ == nullptr || vn_eff_ == nullptr) return false;
    if (gpu_stage1_on_) return true;

    // A one-vector engine that must have the GPU brings up the process-wide
    // OpenCL backend (library, device, program) with its diagnostics.
    std::unique_ptr<SpeedEngine> engine;
    try {
        const float zero = 0.0f;
        engine = std::make_unique<SpeedEngine>(&zero, 1, 1, Metric::COSINE, 0, 4, true, opencl_lib);
    } catch (...) {
        return false;
    }
    if (!engine->has_gpu()) return false;
    delete gpu_engine_;
    gpu_engine_ = engine.release();

    if (!upload_gpu_stage1_tables()) {
        switch_gpu_stage1_off();
        return false;
    }
    gpu_stage1_on_ = true;
    return true;
}

bool KelvaroL2::upload_gpu_stage1_tables() {
    if (!built_ || pr1_f_ == nullptr || e1_ == nullptr || vn_eff_ == nullptr) return false;
    // Held across both steps, so the id read is the one of this upload.
    const auto backend = hold_gpu_backend();
    if (!kelvaro_gpu_stage1_init(pr1_f_, e1_, vn_eff_, n_, cfg_.stage1_dim, "")) return false;
    gpu_resident_set_id_ = gpu_stage1_resident_set_id();
    gpu_resident_tables_version_ = tables_version_;
    return true;
}

void KelvaroL2::switch_gpu_stage1_off() {
    gpu_stage1_on_ = false;
    delete gpu_engine_;
    gpu_engine_ = nullptr;
    gpu_resident_set_id_ = 0;
}

// An index left unbuilt (a failed load) has nothing to upload; its searches
// do not scan, and its next build or load uploads again.
void KelvaroL2::refresh_gpu_stage1() {
    if (!gpu_stage1_on_ || !built_) return;
    if (!upload_gpu_stage1_tables()) switch_gpu_stage1_off();
}

bool KelvaroL2::gpu_stage1_holds_current_tables() const {
    return gpu_resident_set_id_ != 0 && gpu_resident_set_id_ == gpu_stage1_resident_set_id() &&
           gpu_resident_tables_version_ == tables_version_;
}

bool KelvaroL2::scan_stage1_gpu(const StageQuery& query, float* ub,
                                kernels::ScoredId* pairs) const {
    if (!gpu_stage1_on_) return false;
    // Held until the keys are read: another index or a module function may
    // otherwise replace the resident set or reuse the score buffer between.
    const auto backend = hold_gpu_backend();
    if (!gpu_stage1_holds_current_tables()) return false;
    const int32_t n = n_;
    const bool is_l2 = cfg_.metric == Metric::L2;
    std::vector<float> scores(static_cast<size_t>(n));
    if (!kelvaro_gpu_stage1_scan(query.pq1.data(), query.qr1, query.qm1, query.qn2, n,
                                 cfg_.stage1_dim, is_l2 ? 1 : 0, scores.data()))
        return false;
    // The L2 bound recovered from a key vn^2 + qn2 - 2b carries the rounding
    // of docs/certified_bounds.md, step 10.
    const float qn2 = query.qn2;
#pragma omp parallel for schedule(static)
    for (int32_t i = 0; i < n; ++i) {
        pairs[i] = kernels::ScoredId{scores[i], i};
        ub[i] = is_l2 ? (vn_eff_[i] * vn_eff_[i] + qn2 - scores[i]) * 0.5f : -scores[i];
    }
    return true;
}

}  // namespace quorel_kelvaro
