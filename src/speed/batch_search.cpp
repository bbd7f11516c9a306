// Batch search: the GPU top-k while the OpenCL path is active, else brute
// force over every corpus vector for every query (anchors are not used).
#include <algorithm>
#include <cmath>
#include <cstring>

#include "common/kernels.h"
#include "speed/speed_engine.h"
#include "common/wall_clock.h"

namespace quorel_kelvaro {

using kernels::ScoredId;

namespace {

// At most this many queries share one pass over the corpus, and their
// candidate arrays together hold at most this many pairs (32 MiB).
constexpr int kQueriesPerBlock = 8;
constexpr int64_t kCandidateBudget = int64_t{1} << 22;

}  // namespace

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

    // Queries are scored in blocks, so that each corpus row is read once per
    // block rather than once per query. Every query of a block owns one
    // candidate array of N slots, allocated once for the batch and rewritten
    // in id order before that query's selection, so nothing carries over
    // from one query to the next.
    const int64_t slots = std::max(n, 0);
    const int block = static_cast<int>(std::clamp<int64_t>(
        kCandidateBudget / std::max<int64_t>(slots, 1), 1, std::min(kQueriesPerBlock, std::max(nq, 1))));
    std::vector<ScoredId> candidates(static_cast<size_t>(block * slots));
    const float* rows = corpus_.data();
    const float* norms = norms_.data();
    const bool cosine = cosine_;
    if (kk > 0 && nq > 0) result.indices.reserve(static_cast<size_t>(kk * nq));
    for (int first = 0; first < nq; first += block) {
        const int count = std::min(block, nq - first);
        const float* block_queries = buffer.data() + static_cast<int64_t>(first) * dim;
#pragma omp parallel for schedule(static)
        for (int v = 0; v < n; ++v) {
            const float* row = rows + static_cast<int64_t>(v) * dim;
            for (int b = 0; b < count; ++b) {
                const float ip = kernels::dot(row, block_queries + static_cast<int64_t>(b) * dim, dim);
                // L2: 2*ip - |v|^2 rounded once to single precision.
                const float score = cosine ? ip : std::fma(2.0f, ip, -norms[v]);
                candidates[b * slots + v] = {score, v};
            }
        }
        if (kk <= 0) continue;
        for (int b = 0; b < count; ++b) {
            ScoredId* own = candidates.data() + b * slots;
            kernels::select_top_by_score(own, slots, kk);
            for (int64_t m = 0; m < kk; ++m) result.indices.push_back(own[m].id);
        }
    }
    result.latency_ms = milliseconds_between(t0, wall_clock_ns());
    return result;
}

}  // namespace quorel_kelvaro
