// Single-query search: the GPU top-k while the OpenCL path is active, else
// the probed anchor lists (or every vector) scored on the CPU.
#include <algorithm>
#include <cmath>

#include "common/pair_dots.h"
#include "common/query_scale.h"
#include "common/run_selection.h"
#include "common/scored_id.h"
#include "common/thread_count.h"
#include "common/thread_share.h"
#include "common/top_k_selection.h"
#include "speed/speed_engine.h"
#include "common/wall_clock.h"

namespace quorel_kelvaro {

using kernels::ScoredId;
using Order = kernels::HigherScoreFirst;
using Run = kernels::RunSelection<Order>;

SpeedSearchResult SpeedEngine::search(const float* query, int k) const {
    if (!searches_on_gpu()) return search_cpu(query, k);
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
    // 1e-12 becomes the zero vector. A query of extreme norm is first brought
    // into range by a power of two, so only a zero query meets that guard.
    std::vector<float> unit_query, query_in_range;
    const float* q = query;
    if (cosine_) {
        const float* source = cosine_query_in_range(query, dim, query_in_range);
        const float r = std::sqrt(kernels::dot_in_order(source, source, dim));
        const float scale = r > 1e-12f ? 1.0f / r : 0.0f;
        unit_query.resize(static_cast<size_t>(std::max(dim, 0)));
        for (int j = 0; j < dim; ++j) unit_query[j] = source[j] * scale;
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

    // The candidates stand in an array of (score, id) pairs: the members of
    // the probed lists in probe order, or every vector in id order. The array
    // itself is built only when a run of the fused selection gives up.
    std::vector<ScoredId> nearest;
    std::vector<int64_t> first_slot;
    int64_t candidate_count = n_;
    int probes = 0;
    if (anchors_built_) {
        const int anchor_count = static_cast<int>(lists_.size());
        probes = std::max(0, std::min(nprobe_, anchor_count));
        nearest.resize(static_cast<size_t>(anchor_count));
        for (int a = 0; a < anchor_count; ++a)
            nearest[a] = {kernels::dot(anchors_.data() + static_cast<int64_t>(a) * dim, q, dim), a};
        kernels::select_top_by_score(nearest.data(), anchor_count, probes);
        first_slot.assign(static_cast<size_t>(probes) + 1, 0);
        for (int p = 0; p < probes; ++p)
            first_slot[p + 1] = first_slot[p] + static_cast<int64_t>(lists_[nearest[p].id].size());
        candidate_count = first_slot[probes];
    }
    result.bound_pairs = candidate_count;

    const int64_t kk = std::min<int64_t>({k, candidate_count, n_});
    if (kk <= 0) {
        result.latency_ms = milliseconds_between(t0, wall_clock_ns());
        return result;
    }

    // One run per probed list, or one per thread over its share of the ids.
    const bool parallel = kernels::worth_threads(candidate_count * std::max(dim, 1));
    std::vector<Run> runs;
    auto scan = [&](Run& run, int64_t length, auto member_at) {
        run.start(kk, kernels::run_capacity(kk, length));
        for (int64_t m = 0; m < length; ++m) {
            const int32_t v = member_at(m);
            const float s = score(v);
            if (Order::may_be_better(s, run.threshold())) run.offer({s, v});
        }
    };
    if (anchors_built_) {
        runs.resize(static_cast<size_t>(probes));
#pragma omp parallel for schedule(static) if (parallel)
        for (int p = 0; p < probes; ++p) {
            const std::vector<int32_t>& members = lists_[nearest[p].id];
            scan(runs[p], static_cast<int64_t>(members.size()), [&](int64_t m) { return members[m]; });
        }
    } else {
        const int threads = parallel_threads();
        runs.resize(static_cast<size_t>(threads));
        const int parts_used = kernels::run_shares(n_, parallel, threads, [&](int part, kernels::Share share) {
            scan(runs[part], share.end - share.begin,
                 [&](int64_t m) { return static_cast<int32_t>(share.begin + m); });
        });
        runs.resize(static_cast<size_t>(parts_used));
    }

    std::vector<ScoredId> selected;
    const bool whole = kernels::select_from_runs<Order>(
        static_cast<int>(runs.size()), [&](int i) -> const Run& { return runs[i]; }, kk, selected);
    if (!whole) {
        // Scores that rose along a run: select from the whole array.
        selected.resize(static_cast<size_t>(candidate_count));
        if (anchors_built_) {
#pragma omp parallel for schedule(static) if (parallel)
            for (int p = 0; p < probes; ++p) {
                const std::vector<int32_t>& members = lists_[nearest[p].id];
                ScoredId* slot = selected.data() + first_slot[p];
                for (size_t m = 0; m < members.size(); ++m) slot[m] = {score(members[m]), members[m]};
            }
        } else {
#pragma omp parallel for schedule(static) if (parallel)
            for (int v = 0; v < n_; ++v) selected[v] = {score(v), v};
        }
        kernels::select_top_by_score(selected.data(), candidate_count, kk);
    }
    result.indices.resize(static_cast<size_t>(kk));
    for (int64_t i = 0; i < kk; ++i) result.indices[i] = selected[i].id;
    result.latency_ms = milliseconds_between(t0, wall_clock_ns());
    return result;
}

}  // namespace quorel_kelvaro
