// Brute-force reference search and the parallel batch of staged searches.
#include <algorithm>
#include <cstddef>

#include "common/kernels.h"
#include "index/kelvaro_l2.h"
#include "common/wall_clock.h"

namespace quorel_kelvaro {

using kernels::ScoredId;

SearchResult KelvaroL2::search_exact(const float* q) const {
    SearchResult result;
    if (!built_) return result;
    const int64_t start_ns = wall_clock_ns();
    const int32_t n = n_;
    std::vector<ScoredId> pairs(static_cast<size_t>(n));
#pragma omp parallel for schedule(static)
    for (int32_t i = 0; i < n; ++i) pairs[i] = ScoredId{exact_score(i, q), i};
    result.k3 = n;
    result.bound_pairs = n;
    result.recall_guarantee = "exact_global";
    const int64_t m = std::min<int64_t>(std::max(cfg_.k, 0), n);
    if (cfg_.metric == Metric::L2)
        kernels::sort_smallest(pairs.data(), n, m);
    else
        kernels::select_top_by_score(pairs.data(), n, m);
    result.indices.reserve(static_cast<size_t>(m));
    for (int64_t i = 0; i < m; ++i) result.indices.push_back(pairs[i].id);
    result.latency_ms = milliseconds_since(start_ns);
    return result;
}

// One query per hand-out: the cost of a query varies with its pool and its
// early exit. The searches only read the index.
std::vector<int32_t> KelvaroL2::search_batch(const float* queries, int nq, int k) const {
    if (!built_ || nq <= 0 || k <= 0) return {};
    const std::ptrdiff_t d = cfg_.dim;
    std::vector<int32_t> ids(static_cast<size_t>(nq) * static_cast<size_t>(k), 0);
#pragma omp parallel for schedule(dynamic, 1)
    for (int i = 0; i < nq; ++i) {
        const SearchResult answer = search(queries + i * d);
        const size_t copied = std::min(answer.indices.size(), static_cast<size_t>(k));
        int32_t* row = ids.data() + static_cast<std::ptrdiff_t>(i) * k;
        std::copy_n(answer.indices.begin(), copied, row);
        std::fill(row + copied, row + k, -1);
    }
    return ids;
}

}  // namespace quorel_kelvaro
