// The stage bounds of documents, chosen once per query and stage for the
// tables the index keeps.
#include <cmath>
#include <cstddef>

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

}  // namespace quorel_kelvaro
