// Per-document arithmetic of every search: the stage bound and the exact score.
#include <cmath>
#include <cstddef>

#include "common/kernels.h"
#include "index/kelvaro_l2.h"

namespace quorel_kelvaro {

// Cauchy-Schwarz bound on the inner product of document v and the prepared
// query: stored projection times the query projection, plus the product of
// both residual norms, plus the query's 8-bit margin when codes are scanned,
// plus a safety margin for rounding.
float KelvaroL2::ub_raw(int v, int stage, const float* pq, float qr, float qm) const {
    const bool first = stage == 1;
    const int s = first ? cfg_.stage1_dim : cfg_.stage2_dim;
    const float e = (first ? e1_ : e2_)[v];
    const std::ptrdiff_t row = static_cast<std::ptrdiff_t>(v) * s;
    if (cfg_.quant != QuantMode::NONE) {
        const int8_t* codes = (first ? pr1_q8_ : pr2_q8_) + row;
        const float dot = kernels::dot_scaled_codes(codes, first ? scale1_ : scale2_, pq, s);
        return std::fma(e, qr, dot) + qm + 1e-5f;
    }
    if (pr1_q8_ != nullptr && scale1_ != nullptr) {
        const int8_t* codes = (first ? pr1_q8_ : pr2_q8_) + row;
        const float dot = kernels::dot_scaled_codes(codes, first ? scale1_ : scale2_, pq, s);
        return std::fma(e, qr, dot) + qm + 1e-4f;
    }
    const float* projection = (first ? pr1_f_ : pr2_f_) + row;
    return std::fma(e, qr, kernels::dot(projection, pq, s)) + 1e-4f;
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
