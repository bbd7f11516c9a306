// Batch search: the GPU top-k while the OpenCL path is active, else brute
// force over every corpus vector for every query (anchors are not used).
#include <algorithm>
#include <cmath>
#include <cstring>

#include "common/kernels.h"
#include "speed/speed_engine.h"
#include "speed/wall_clock.h"

namespace quorel_kelvaro {

using kernels::ScoredId;

SpeedSearchResult SpeedEngine::search_batch(const float* queries, int nq, int k) const {
    if (!has_gpu_) return search_batch_cpu(queries, nq, k);
    const int64_t t0 = wall_clock_ns();
    std::vector<int32_t> ids;
    SpeedSearchResult result = scores_gpu_topk(queries, nq, k, ids);
    result.indices = std::move(ids);
    result.latency_ms = milliseconds_between(t0, wall_clock_ns());
    return result;
}

SpeedSearchResult SpeedEngine::search_batch_cpu(const float* queries, int nq, int k) const {
    SpeedSearchResult result;
    const int64_t t0 = wall_clock_ns();
    const int dim = dim_;
    const int n = n_;
    const int64_t kk = std::min(k, n);
    result.bound_pairs = static_cast<int64_t>(n) * nq;

    // Under COSINE each query is scaled to unit length; the threshold is on
    // the squared norm, so a query of norm at most 1e-6 becomes zero here.
    // A negative nq fails this allocation with std::length_error.
    std::vector<float> buffer(static_cast<size_t>(static_cast<int64_t>(nq) * dim));
    if (cosine_) {
#pragma omp parallel for schedule(static)
        for (int i = 0; i < nq; ++i) {
            const float* source = queries + static_cast<int64_t>(i) * dim;
            float* row = buffer.data() + static_cast<int64_t>(i) * dim;
            const float s = kernels::dot_in_order(source, source, dim);
            const float scale = s > 1e-12f ? 1.0f / std::sqrt(s) : 0.0f;
            for (int j = 0; j < dim; ++j) row[j] = source[j] * scale;
        }
    } else if (!buffer.empty()) {
        std::memcpy(buffer.data(), queries, buffer.size() * sizeof(float));
    }

    // One candidate array for the whole batch; every query rewrites all N
    // slots in id order before its selection.
    std::vector<ScoredId> candidates(static_cast<size_t>(std::max(n, 0)));
    const float* rows = corpus_.data();
    const float* norms = norms_.data();
    if (kk > 0 && nq > 0) result.indices.reserve(static_cast<size_t>(kk * nq));
    for (int i = 0; i < nq; ++i) {
        const float* q = buffer.data() + static_cast<int64_t>(i) * dim;
        if (cosine_) {
#pragma omp parallel for schedule(static)
            for (int v = 0; v < n; ++v)
                candidates[v] = {kernels::dot(rows + static_cast<int64_t>(v) * dim, q, dim), v};
        } else {
            // 2*ip - |v|^2 rounded once to single precision.
#pragma omp parallel for schedule(static)
            for (int v = 0; v < n; ++v) {
                const float ip = kernels::dot(rows + static_cast<int64_t>(v) * dim, q, dim);
                candidates[v] = {std::fma(2.0f, ip, -norms[v]), v};
            }
        }
        if (kk <= 0) continue;
        kernels::select_top_by_score(candidates.data(), n, kk);
        for (int64_t m = 0; m < kk; ++m) result.indices.push_back(candidates[m].id);
    }
    result.latency_ms = milliseconds_between(t0, wall_clock_ns());
    return result;
}

}  // namespace quorel_kelvaro
