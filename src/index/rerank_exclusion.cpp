// The answer of a staged search from its candidate pool (best bounds alone,
// or exact re-rank all at once or with early exit), and the exclusion pass
// that lists every document the stage-1 bound proves to lie outside it.
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "common/kernels.h"
#include "index/certified_bounds.h"
#include "index/kelvaro_l2.h"

namespace quorel_kelvaro {

using kernels::ScoredId;

namespace {

using BetterFirst = bool (*)(const ScoredId&, const ScoredId&);

// The m best of scored[0, count) into indices: L2 by distance then id,
// cosine by similarity alone, larger first.
void select_final(std::vector<ScoredId>& scored, int64_t count, int64_t m, bool is_l2,
                  std::vector<int32_t>& indices) {
    if (m <= 0) return;
    if (is_l2)
        kernels::sort_smallest(scored.data(), count, m);
    else
        kernels::select_top_by_score(scored.data(), count, m);
    indices.reserve(static_cast<size_t>(m));
    for (int64_t i = 0; i < m; ++i) indices.push_back(scored[i].id);
}

// Scores the sorted pool one candidate at a time and stops once the bounds of
// the candidates left show that none of them can beat the worst of the k best
// so far (remaining[c] bounds every candidate from c on). Returns the number
// of candidates scored. With k <= 0 nothing can enter the answer, so nothing
// is scored.
int64_t walk_with_early_exit(const KelvaroL2& index, const float* q,
                             const std::vector<ScoredId>& pool,
                             const std::vector<double>& remaining,
                             const ExactScoreBound& score_bound, int64_t k, bool is_l2,
                             std::vector<ScoredId>& scored, std::vector<int32_t>& indices) {
    if (k <= 0) return 0;
    const int64_t count = static_cast<int64_t>(pool.size());
    // With the better-first order as the heap order, the worst member is on top.
    const BetterFirst better = is_l2 ? kernels::score_then_id_less : kernels::score_greater;
    std::vector<ScoredId> top;
    top.reserve(static_cast<size_t>(std::min(k, count)));
    int64_t c = 0;
    while (c < count) {
        const ScoredId candidate{index.exact_score(pool[c].id, q), pool[c].id};
        scored[c] = candidate;
        ++c;
        if (static_cast<int64_t>(top.size()) < k) {
            top.push_back(candidate);
            std::push_heap(top.begin(), top.end(), better);
        } else if (is_l2 ? candidate.score < top.front().score
                         : candidate.score > top.front().score) {
            std::pop_heap(top.begin(), top.end(), better);
            top.back() = candidate;
            std::push_heap(top.begin(), top.end(), better);
        }
        if (c == count) break;
        if (static_cast<int64_t>(top.size()) < k) continue;
        if (score_bound.cannot_beat(remaining[c], top.front().score)) break;
    }
    if (static_cast<int64_t>(top.size()) == k) {
        std::sort_heap(top.begin(), top.end(), better);
        indices.reserve(top.size());
        for (const ScoredId& member : top) indices.push_back(member.id);
    } else {
        select_final(scored, c, std::min(k, c), is_l2, indices);
    }
    return c;
}

// Exclusions found by one thread over its contiguous block of documents.
struct ExcludedDocuments {
    std::vector<int32_t> ids;
    std::vector<float> ubs;
    std::vector<float> residuals;
    std::vector<float> l2_lbs;
};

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

void KelvaroL2::rank_pool(const float* q, const StageQuery& query, const float* ub,
                          std::vector<ScoredId>& pool, bool exact, SearchResult& result) const {
    const int64_t k = cfg_.k;
    const int64_t count = static_cast<int64_t>(pool.size());
    const bool is_l2 = cfg_.metric == Metric::L2;
    if (!exact) {
        const int64_t m = std::min(k, count);
        kernels::sort_smallest(pool.data(), count, m);
        for (int64_t i = 0; i < m; ++i) result.indices.push_back(pool[i].id);
        return;
    }
    std::sort(pool.begin(), pool.end(), kernels::score_then_id_less);
    std::vector<ScoredId> scored(pool.size());
    int64_t c = 0;
    if (cfg_.early_exit && !cfg_.audit_exhaustive) {
        c = walk_with_early_exit(*this, q, pool, remaining_score_bounds(query, ub, pool),
                                 exact_score_bound(query), k, is_l2, scored, result.indices);
    } else {
        const int64_t size = count;
#pragma omp parallel for schedule(static)
        for (int64_t i = 0; i < size; ++i)
            scored[i] = ScoredId{exact_score(pool[i].id, q), pool[i].id};
        c = count;
        select_final(scored, c, std::min(k, c), is_l2, result.indices);
    }
    result.k3 = static_cast<int32_t>(c);
    result.exact_evals = c;
    result.recall_guarantee = c == n_ ? "exact_global" : "pool_only";
}

// The threshold is the exact score of the k-th answer; a document is
// excluded when its stage-1 bound alone proves it beyond that score.
void KelvaroL2::exclusion_pass(const float* q, const StageQuery& query, const float* ub,
                               SearchResult& result) const {
    const int64_t k = cfg_.k;
    if (k < 1 || k > static_cast<int64_t>(result.indices.size())) return;
    const float threshold = exact_score(result.indices[k - 1], q);
    result.audit_threshold = threshold;
    const ExclusionRule rule = exclusion_rule(query, threshold);
    const int32_t n = n_;
    const bool is_l2 = cfg_.metric == Metric::L2;
    const size_t room = static_cast<size_t>(std::min(n, 4096));
    result.audit_ids.reserve(room);
    result.audit_ubs.reserve(room);
    result.audit_residuals.reserve(room);
    if (is_l2) result.audit_l2_lbs.reserve(room);

    std::vector<ExcludedDocuments> per_thread(static_cast<size_t>(std::max(1, omp_get_max_threads())));
#pragma omp parallel
    {
        ExcludedDocuments& mine = per_thread[omp_get_thread_num()];
#pragma omp for schedule(static)
        for (int32_t i = 0; i < n; ++i) {
            const float b = ub[i];
            if (!rule.excludes(i, b)) continue;
            mine.ids.push_back(i);
            mine.ubs.push_back(b);
            mine.residuals.push_back(query.qr1 * e1_[i]);
            if (is_l2) mine.l2_lbs.push_back(rule.l2_lower_bound(i, b));
        }
    }
    // Static blocks are contiguous and ascending in thread order, so the
    // merged lists come out in ascending id order.
    for (const ExcludedDocuments& part : per_thread) {
        result.audit_ids.insert(result.audit_ids.end(), part.ids.begin(), part.ids.end());
        result.audit_ubs.insert(result.audit_ubs.end(), part.ubs.begin(), part.ubs.end());
        result.audit_residuals.insert(result.audit_residuals.end(), part.residuals.begin(),
                                      part.residuals.end());
        if (is_l2)
            result.audit_l2_lbs.insert(result.audit_l2_lbs.end(), part.l2_lbs.begin(),
                                       part.l2_lbs.end());
        result.pruned_by_bound += static_cast<int64_t>(part.ids.size());
    }
}

}  // namespace quorel_kelvaro
