// The exclusion pass of a staged search, started from the answer's k-th
// exact score and run in the steps of exclusion_pass.h.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "index/kelvaro_l2.h"
#include "index/proving/exclusion_pass.h"

namespace quorel_kelvaro {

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
      excluded_(std::make_shared<ExcludedDocuments>(int64_t{chunk_count(n)} * (kDocumentChunk / 64), n, l2)),
      offsets_(static_cast<size_t>(chunk_count(n)) + 1, 0) {}

void ExclusionPass::decide(int32_t c) {
    const int32_t first = c * kDocumentChunk;
    offsets_[c + 1] = rule_.excluded_bits(first, chunk_size(n_, c), ub_ + first,
                                          excluded_->bits() + static_cast<size_t>(c) * (kDocumentChunk / 64));
}

void ExclusionPass::count(SearchResult& result) {
    if (chunks_ == 0) return;
    for (int32_t c = 0; c < chunks_; ++c) offsets_[c + 1] += offsets_[c];
    result.pruned_by_bound = offsets_[chunks_];
    excluded_->set_count(offsets_[chunks_]);
    result.excluded = excluded_;
}

void ExclusionPass::write(int32_t c) const {
    const int32_t first = c * kDocumentChunk;
    const int32_t count = chunk_size(n_, c);
    const uint64_t* words = excluded_->bits() + static_cast<size_t>(c) * (kDocumentChunk / 64);
    const int64_t at = offsets_[c];
    float* const bounds = excluded_->bounds() + at;
    float* const residuals = excluded_->residuals() + at;
    float* const lower_bounds = l2_ ? excluded_->lower_bounds() + at : nullptr;
    int64_t r = 0;
    for (int32_t w = 0; w * 64 < count; ++w) {
        for (uint64_t word = words[w]; word != 0; word &= word - 1) {
            const int32_t i = first + w * 64 + __builtin_ctzll(word);
            const float b = ub_[i];
            bounds[r] = b;
            residuals[r] = qr1_ * e1_[i];
            if (l2_) lower_bounds[r] = rule_.l2_lower_bound(i, b);
            ++r;
        }
    }
}

}  // namespace quorel_kelvaro
