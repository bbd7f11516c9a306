// The exclusion pass of a staged search, started from the answer's k-th
// exact score and run in the steps of exclusion_pass.h.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "common/left_pack.h"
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
      excluded_(std::make_shared<ExcludedDocuments>(int64_t{chunk_count(n)} * (kDocumentChunk / 64), n,
                                                    l2)),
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

// Eight documents at a time: their bounds and residual terms packed to the
// left by the byte of their bits and stored whole, so long as the eight
// stored values stay inside this chunk's part of the lists (another thread
// may be writing the next part); the rest one document at a time. The
// residual term is the same single product either way.
void ExclusionPass::write(int32_t c) const {
    const int32_t first = c * kDocumentChunk;
    const int32_t count = chunk_size(n_, c);
    const uint64_t* words = excluded_->bits() + static_cast<size_t>(c) * (kDocumentChunk / 64);
    const int64_t at = offsets_[c];
    const int64_t room = offsets_[c + 1] - at;
    float* const bounds = excluded_->bounds() + at;
    float* const residuals = excluded_->residuals() + at;
    float* const lower_bounds = l2_ ? excluded_->lower_bounds() + at : nullptr;
    const __m256 qr1 = _mm256_set1_ps(qr1_);
    int64_t r = 0;
    auto one = [&](int32_t i) {
        const float b = ub_[i];
        bounds[r] = b;
        residuals[r] = qr1_ * e1_[i];
        if (l2_) lower_bounds[r] = rule_.l2_lower_bound(i, b);
        ++r;
    };
    for (int32_t g = 0; g * 8 < count; ++g) {
        const unsigned mask = static_cast<unsigned>(words[g / 8] >> (8 * (g % 8))) & 0xFFu;
        if (mask == 0) continue;
        const int32_t i = first + g * 8;
        if (g * 8 + 8 > count || r + 8 > room) {
            for (unsigned rest = mask; rest != 0; rest &= rest - 1) one(i + __builtin_ctz(rest));
            continue;
        }
        const __m256 b = _mm256_loadu_ps(ub_ + i);
        const __m256 residual = _mm256_mul_ps(qr1, _mm256_loadu_ps(e1_ + i));
        _mm256_storeu_ps(bounds + r, kernels::left_pack(b, mask));
        _mm256_storeu_ps(residuals + r, kernels::left_pack(residual, mask));
        if (l2_)
            for (unsigned rest = mask; rest != 0; rest &= rest - 1) {
                const int32_t d = i + __builtin_ctz(rest);
                lower_bounds[r++] = rule_.l2_lower_bound(d, ub_[d]);
            }
        else
            r += __builtin_popcount(mask);
    }
}

}  // namespace quorel_kelvaro
