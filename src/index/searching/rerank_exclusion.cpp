// The answer of a staged search from its candidate pool (best bounds alone,
// or exact re-rank all at once or with early exit), and the exclusion pass
// that lists every document the stage-1 bound proves to lie outside it.
#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <memory>

#include "common/pair_order_key.h"
#include "common/top_k_selection.h"
#include "index/proving/certified_bounds.h"
#include "index/proving/exclusion_pass.h"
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
    const bool float_rows = cfg_.metric != Metric::L2 && corpus_f32_ != nullptr &&
                            cfg_.quant == QuantMode::NONE;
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

// The threshold is the exact score of the k-th answer; a document is
// excluded when its stage-1 bound alone proves it beyond that score. No
// pass when the answer holds fewer than k ids or the rule excludes nothing.
ExclusionPass KelvaroL2::start_exclusion(const float* q, const StageQuery& query, const float* ub,
                                         SearchResult& result) const {
    const int64_t k = cfg_.k;
    if (k < 1 || k > static_cast<int64_t>(result.indices.size())) return ExclusionPass();
    const float threshold = exact_score(result.indices[k - 1], q);
    result.audit_threshold = threshold;
    const ExclusionRule rule = exclusion_rule(query, threshold);
    if (rule.excludes_nothing()) return ExclusionPass();
    return ExclusionPass(rule, n_, ub, e1_, query.qr1, cfg_.metric == Metric::L2);
}

ExclusionPass::ExclusionPass(const ExclusionRule& rule, int32_t n, const float* ub, const float* e1,
                             float qr1, bool l2)
    : rule_(rule),
      n_(n),
      chunks_(chunk_count(n)),
      ub_(ub),
      e1_(e1),
      qr1_(qr1),
      l2_(l2),
      bits_(new uint64_t[static_cast<size_t>(chunk_count(n)) * (kCutChunk / 64)]),
      offsets_(static_cast<size_t>(chunk_count(n)) + 1, 0) {}

void ExclusionPass::decide(int32_t c) {
    const int32_t first = c * kCutChunk;
    offsets_[c + 1] = rule_.excluded_bits(first, chunk_size(n_, c), ub_ + first,
                                          bits_.get() + static_cast<size_t>(c) * (kCutChunk / 64));
}

void ExclusionPass::count(SearchResult& result) {
    if (chunks_ == 0) return;
    for (int32_t c = 0; c < chunks_; ++c) offsets_[c + 1] += offsets_[c];
    result.pruned_by_bound = offsets_[chunks_];
}

void ExclusionPass::size_list(int list, SearchResult& result) const {
    const size_t total = static_cast<size_t>(offsets_[chunks_]);
    switch (list) {
        case 0: result.audit_ids.resize(total); break;
        case 1: result.audit_ubs.resize(total); break;
        case 2: result.audit_residuals.resize(total); break;
        default:
            if (l2_) result.audit_l2_lbs.resize(total);
            break;
    }
}

void ExclusionPass::write(int32_t c, SearchResult& result) const {
    const int32_t first = c * kCutChunk;
    const int32_t count = chunk_size(n_, c);
    const uint64_t* words = bits_.get() + static_cast<size_t>(c) * (kCutChunk / 64);
    int64_t at = offsets_[c];
    for (int32_t w = 0; w * 64 < count; ++w) {
        for (uint64_t word = words[w]; word != 0; word &= word - 1) {
            const int32_t i = first + w * 64 + __builtin_ctzll(word);
            const float b = ub_[i];
            result.audit_ids[at] = i;
            result.audit_ubs[at] = b;
            result.audit_residuals[at] = qr1_ * e1_[i];
            if (l2_) result.audit_l2_lbs[at] = rule_.l2_lower_bound(i, b);
            ++at;
        }
    }
}

}  // namespace quorel_kelvaro
