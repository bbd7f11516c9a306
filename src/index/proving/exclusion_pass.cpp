// The exclusion pass of a staged search, started from the answer's k-th
// exact score and run in the steps of exclusion_pass.h.
#include <cstddef>
#include <cstdint>

#include "index/kelvaro_l2.h"
#include "index/proving/exclusion_pass.h"

namespace quorel_kelvaro {

// The threshold is the exact score of the k-th answer; a document is
// excluded when its stage-1 bound alone proves it beyond that score. No
// pass when the answer holds fewer than k ids, when the k-th document is out
// of range or that score's arithmetic left the range of its rounding, or when
// the rule excludes nothing.
ExclusionPass KelvaroL2::start_exclusion(const float* q, const StageQuery& query, const float* ub,
                                         SearchResult& result) const {
    const int64_t k = cfg_.k;
    if (k < 1 || k > static_cast<int64_t>(result.indices.size())) return ExclusionPass();
    const float threshold = exact_score(result.indices[k - 1], q);
    result.audit_threshold = threshold;
    const ExclusionRule rule = exclusion_rule(query, threshold, result.indices[k - 1], q);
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
      bits_(new uint64_t[static_cast<size_t>(chunk_count(n)) * (kDocumentChunk / 64)]),
      offsets_(static_cast<size_t>(chunk_count(n)) + 1, 0) {}

void ExclusionPass::decide(int32_t c) {
    const int32_t first = c * kDocumentChunk;
    offsets_[c + 1] = rule_.excluded_bits(first, chunk_size(n_, c), ub_ + first,
                                          bits_.get() + static_cast<size_t>(c) * (kDocumentChunk / 64));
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
    const int32_t first = c * kDocumentChunk;
    const int32_t count = chunk_size(n_, c);
    const uint64_t* words = bits_.get() + static_cast<size_t>(c) * (kDocumentChunk / 64);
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
