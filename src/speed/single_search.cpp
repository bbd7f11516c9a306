// Single-query search: the GPU top-k while the OpenCL path is active, else
// the probed anchor lists (or every vector) scored on the CPU.
#include <algorithm>
#include <cmath>

#include "common/kernels.h"
#include "speed/speed_engine.h"
#include "common/wall_clock.h"

namespace quorel_kelvaro {

using kernels::ScoredId;

SpeedSearchResult SpeedEngine::search(const float* query, int k) const {
    if (!has_gpu_) return search_cpu(query, k);
    const int64_t t0 = wall_clock_ns();
    std::vector<int32_t> ids;
    SpeedSearchResult result = scores_gpu_topk(query, 1, k, ids);
    result.indices = std::move(ids);
    result.latency_ms = milliseconds_between(t0, wall_clock_ns());
    return result;
}

SpeedSearchResult SpeedEngine::search_cpu(const float* query, int k) const {
    SpeedSearchResult result;
    const int64_t t0 = wall_clock_ns();
    const int dim = dim_;

    // Under COSINE the query is scaled to unit length; one of norm at most
    // 1e-12 becomes the zero vector.
    std::vector<float> unit_query;
    const float* q = query;
    if (cosine_) {
        const float r = std::sqrt(kernels::dot_in_order(query, query, dim));
        const float scale = r > 1e-12f ? 1.0f / r : 0.0f;
        unit_query.resize(static_cast<size_t>(std::max(dim, 0)));
        for (int j = 0; j < dim; ++j) unit_query[j] = query[j] * scale;
        q = unit_query.data();
    }

    // Larger is better: the inner product under COSINE (unit rows), else
    // 2*ip - |v|^2 formed in double, whose order is that of increasing
    // squared distance.
    const float* rows = corpus_.data();
    const float* norms = norms_.data();
    const bool cosine = cosine_;
    auto score = [=](int32_t v) {
        const float ip = kernels::dot(rows + static_cast<int64_t>(v) * dim, q, dim);
        if (cosine) return ip;
        return static_cast<float>(2.0 * static_cast<double>(ip) - static_cast<double>(norms[v]));
    };

    std::vector<ScoredId> candidates;
    if (anchors_built_) {
        const int anchor_count = static_cast<int>(lists_.size());
        const int probes = std::max(0, std::min(nprobe_, anchor_count));
        std::vector<ScoredId> nearest(static_cast<size_t>(anchor_count));
        for (int a = 0; a < anchor_count; ++a)
            nearest[a] = {kernels::dot(anchors_.data() + static_cast<int64_t>(a) * dim, q, dim), a};
        kernels::select_top_by_score(nearest.data(), anchor_count, probes);

        // Each probed list fills its own run of slots, in probe order.
        std::vector<int64_t> first_slot(static_cast<size_t>(probes) + 1, 0);
        for (int p = 0; p < probes; ++p)
            first_slot[p + 1] = first_slot[p] + static_cast<int64_t>(lists_[nearest[p].id].size());
        candidates.resize(static_cast<size_t>(first_slot[probes]));
#pragma omp parallel for schedule(static)
        for (int p = 0; p < probes; ++p) {
            const std::vector<int32_t>& members = lists_[nearest[p].id];
            ScoredId* slot = candidates.data() + first_slot[p];
            for (size_t m = 0; m < members.size(); ++m) slot[m] = {score(members[m]), members[m]};
        }
    } else {
        candidates.resize(static_cast<size_t>(n_));
#pragma omp parallel for schedule(static)
        for (int v = 0; v < n_; ++v) candidates[v] = {score(v), v};
    }
    const int64_t candidate_count = static_cast<int64_t>(candidates.size());
    result.bound_pairs = candidate_count;

    const int64_t kk = std::min<int64_t>({k, candidate_count, n_});
    if (kk > 0) {
        kernels::select_top_by_score(candidates.data(), candidate_count, kk);
        result.indices.resize(static_cast<size_t>(kk));
        for (int64_t i = 0; i < kk; ++i) result.indices[i] = candidates[i].id;
    }
    result.latency_ms = milliseconds_between(t0, wall_clock_ns());
    return result;
}

}  // namespace quorel_kelvaro
