// The answer of a staged search from its candidate pool: best bounds alone,
// or exact re-rank all at once or with early exit.
#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <memory>

#include "common/pair_order_key.h"
#include "common/top_k_selection.h"
#include "index/proving/certified_bounds.h"
#include "index/kelvaro_l2.h"
#include "index/searching/smallest_cut.h"

namespace quorel_kelvaro {

using kernels::ScoredId;

namespace {

using BetterFirst = bool (*)(const ScoredId&, const ScoredId&);

// How the answer ranks exact scores, all at once or with early exit: the
// better score first (L2 the smaller distance, cosine the larger similarity),
// equal scores by the smaller id, NaN last. It is a total order, so both
// re-ranks agree whatever order the candidates come in.
BetterFirst ranking_order(bool is_l2) {
    return is_l2 ? kernels::score_then_id_less : kernels::score_greater_then_id_less;
}

// The m best of scored[0, count) into indices, best first.
void select_final(std::vector<ScoredId>& scored, int64_t count, int64_t m, bool is_l2,
                  std::vector<int32_t>& indices) {
    m = std::min(m, count);
    if (m <= 0) return;
    std::partial_sort(scored.begin(), scored.begin() + m, scored.begin() + count,
                      ranking_order(is_l2));
    indices.reserve(static_cast<size_t>(m));
    for (int64_t i = 0; i < m; ++i) indices.push_back(scored[i].id);
}

// Scores the sorted pool one candidate at a time, keeping the k best so far,
// and stops once the bounds of the candidates left prove every one of them
// strictly worse than the worst of those k (remaining[c] bounds every
// candidate from c on). A candidate that could merely tie that score must
// still be scored, since it would enter by a smaller id. Returns the number
// of candidates scored. With k <= 0 nothing can enter the answer, so nothing
// is scored.
int64_t walk_with_early_exit(const KelvaroL2& index, const float* q,
                             const std::vector<ScoredId>& pool,
                             const std::vector<double>& remaining,
                             const ExactScoreBound& score_bound, int64_t k, bool is_l2,
                             std::vector<int32_t>& indices) {
    if (k <= 0) return 0;
    const int64_t count = static_cast<int64_t>(pool.size());
    // With the better-first order as the heap order, the worst member is on top.
    const BetterFirst better = ranking_order(is_l2);
    std::vector<ScoredId> top;
    top.reserve(static_cast<size_t>(std::min(k, count)));
    int64_t c = 0;
    while (c < count) {
        const ScoredId candidate{index.exact_score(pool[c].id, q), pool[c].id};
        ++c;
        if (static_cast<int64_t>(top.size()) < k) {
            top.push_back(candidate);
            std::push_heap(top.begin(), top.end(), better);
        } else if (better(candidate, top.front())) {
            std::pop_heap(top.begin(), top.end(), better);
            top.back() = candidate;
            std::push_heap(top.begin(), top.end(), better);
        }
        if (c == count || static_cast<int64_t>(top.size()) < k) continue;
        // A NaN worst score is beaten by any number, so no bound stops the walk.
        if (score_bound.strictly_worse(remaining[c], top.front().score)) break;
    }
    // Fewer than k members only when the whole pool was scored: then they
    // are all of it.
    std::sort_heap(top.begin(), top.end(), better);
    indices.reserve(top.size());
    for (const ScoredId& member : top) indices.push_back(member.id);
    return c;
}

// The pool sorted in pair order through its order keys, which give the same
// total order as score_then_id_less.
void sort_pool(std::vector<ScoredId>& pool) {
    std::vector<std::pair<uint64_t, float>> keyed(pool.size());
    for (size_t i = 0; i < pool.size(); ++i)
        keyed[i] = {kernels::pair_order_key(pool[i].score, pool[i].id), pool[i].score};
    sort_by_key(keyed);
    for (size_t i = 0; i < pool.size(); ++i)
        pool[i] = ScoredId{keyed[i].second, static_cast<int32_t>(keyed[i].first & 0xFFFFFFFFu)};
}

}  // namespace

std::vector<double> KelvaroL2::remaining_score_bounds(const StageQuery& query, const float* ub,
                                                      const std::vector<ScoredId>& pool) const {
    const ExactScoreBound score_bound = exact_score_bound(query);
    const StageBoundCertificate stage1 = stage_certificate(query, 1);
    const StageBoundCertificate stage2 = stage_certificate(query, 2);
    const bool has_stage2 = !stage2.proves_nothing();
    const bool is_l2 = score_bound.is_l2();
    std::vector<double> bounds(pool.size());
    // Over no candidates the bound is the far end: nothing is left to beat.
    double running = -score_bound.useless();
    for (size_t c = pool.size(); c-- > 0;) {
        const int32_t id = pool[c].id;
        double bound = score_bound.of(id, stage1.upper_inner_product(id, ub[id]));
        if (has_stage2) {
            const float u2 = ub_raw(id, 2, query.pq2.data(), query.qr2, query.qm2);
            const double second = score_bound.of(id, stage2.upper_inner_product(id, u2));
            bound = is_l2 ? std::max(bound, second) : std::min(bound, second);
        }
        if (std::isnan(bound)) bound = score_bound.useless();
        running = is_l2 ? std::min(running, bound) : std::max(running, bound);
        bounds[c] = running;
    }
    return bounds;
}

bool KelvaroL2::begin_ranking(const float* q, const StageQuery& query, const float* ub,
                              std::vector<ScoredId>& pool, bool exact, SearchResult& result) const {
    const int64_t k = cfg_.k;
    const int64_t count = static_cast<int64_t>(pool.size());
    const bool is_l2 = cfg_.metric == Metric::L2;
    if (!exact) {
        const int64_t m = std::min(k, count);
        kernels::sort_smallest(pool.data(), count, m);
        for (int64_t i = 0; i < m; ++i) result.indices.push_back(pool[i].id);
        return false;
    }
    // The all-at-once re-rank scores the pool as it stands; the walk needs
    // it in bound order, best first.
    if (!cfg_.early_exit || cfg_.audit_exhaustive) return true;
    sort_pool(pool);
    const int64_t c = walk_with_early_exit(*this, q, pool, remaining_score_bounds(query, ub, pool),
                                           exact_score_bound(query), k, is_l2, result.indices);
    result.k3 = static_cast<int32_t>(c);
    result.exact_evals = c;
    result.recall_guarantee = c == n_ ? "exact_global" : "pool_only";
    return false;
}

void KelvaroL2::score_pool(const float* q, const std::vector<ScoredId>& pool, int64_t first,
                           int64_t count, ScoredId* scored) const {
    const int d = cfg_.dim;
    const bool float_rows = scores_read_floats();
    for (int64_t i = first; i < first + count; ++i) {
        // The rows are read in pool order, so ask for a few ahead.
        if (i + 8 < first + count) {
            const std::ptrdiff_t row = static_cast<std::ptrdiff_t>(pool[i + 8].id) * d;
            const char* bytes = float_rows ? reinterpret_cast<const char*>(corpus_f32_ + row)
                                           : reinterpret_cast<const char*>(corpus_ + row);
            const std::ptrdiff_t size = float_rows ? d * static_cast<std::ptrdiff_t>(sizeof(float)) : d;
            for (std::ptrdiff_t b = 0; b < size; b += 64) _mm_prefetch(bytes + b, _MM_HINT_T0);
        }
        scored[i] = ScoredId{exact_score(pool[i].id, q), pool[i].id};
    }
}

// The answer is the final selection over the exact scores; its order is
// total, so the order of the pool does not matter.
void KelvaroL2::finish_ranking(std::vector<ScoredId>& scored, SearchResult& result) const {
    const int64_t c = static_cast<int64_t>(scored.size());
    result.k3 = static_cast<int32_t>(c);
    result.exact_evals = c;
    result.recall_guarantee = c == n_ ? "exact_global" : "pool_only";
    select_final(scored, c, cfg_.k, cfg_.metric == Metric::L2, result.indices);
}

}  // namespace quorel_kelvaro
