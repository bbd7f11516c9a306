// Per-document arithmetic of every search: the stage bound and the exact score.
#include <cmath>
#include <cstddef>

#include "common/pair_scores.h"
#include "common/stage_bounds.h"
#include "index/kelvaro_l2.h"

namespace quorel_kelvaro {

// The variant is fixed by the index (quant and the int8 scan copy), so it is
// chosen here once per query and stage rather than once per document.
kernels::StageBoundTerms KelvaroL2::stage_terms(int stage, const float* pq, float qr,
                                                float qm) const {
    const bool first = stage == 1;
    kernels::StageBoundTerms terms;
    terms.pq = pq;
    terms.size = first ? cfg_.stage1_dim : cfg_.stage2_dim;
    terms.qr = qr;
    if (bounds_read_codes()) {
        terms.scale = first ? scale1_ : scale2_;
        terms.qm = qm;
        // The safety margin eps, at most the certificate's kLargestMargin
        // (docs/certified_bounds.md, step 7).
        terms.margin = cfg_.quant != QuantMode::NONE ? 1e-5f : 1e-4f;
    } else {
        terms.margin = 1e-4f;
    }
    return terms;
}

void KelvaroL2::stage_bounds(int stage, const kernels::StageBoundTerms& terms, const int32_t* ids,
                             int32_t first, int count, float* out) const {
    const bool first_stage = stage == 1;
    const float* residuals = first_stage ? e1_ : e2_;
    if (bounds_read_codes())
        kernels::stage_bounds_of_codes(first_stage ? pr1_q8_ : pr2_q8_, residuals, ids, first, count,
                                       terms, out);
    else
        kernels::stage_bounds_of_floats(first_stage ? pr1_f_ : pr2_f_, residuals, ids, first, count,
                                        terms, out);
}

// Cauchy-Schwarz bound on the inner product of document v and the prepared
// query: stored projection times the query projection, plus the product of
// both residual norms, plus the query's 8-bit margin when codes are scanned,
// plus a safety margin for rounding. docs/certified_bounds.md derives what it
// proves (its steps 3 to 8).
float KelvaroL2::ub_raw(int v, int stage, const float* pq, float qr, float qm) const {
    float bound;
    stage_bounds(stage, stage_terms(stage, pq, qr, qm), nullptr, v, 1, &bound);
    return bound;
}

// L2 always compares with the 8-bit rows; cosine prefers the float rows of a
// float index.
float KelvaroL2::exact_score(int v, const float* q) const {
    const int d = cfg_.dim;
    const std::ptrdiff_t row = static_cast<std::ptrdiff_t>(v) * d;
    if (cfg_.metric == Metric::L2) return kernels::l2_sq_bytes(corpus_ + row, q, d);
    const kernels::CosineTerms t = (corpus_f32_ != nullptr && cfg_.quant == QuantMode::NONE)
                                       ? kernels::cosine_terms(corpus_f32_ + row, q, d)
                                       : kernels::cosine_terms_bytes(corpus_ + row, q, d);
    const float den = std::sqrt(t.row_sq * t.query_sq);
    return den > 1e-10f ? t.dot / den : 0.0f;
}

}  // namespace quorel_kelvaro
