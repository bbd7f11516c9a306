// The exact score of a document against a prepared query: what every
// re-rank, threshold, exact, batch, commitment and audited search compares.
#include <cmath>
#include <cstddef>

#include "common/pair_scores.h"
#include "index/kelvaro_l2.h"

namespace quorel_kelvaro {

// L2 always compares with the 8-bit rows; cosine prefers the float rows of a
// float index.
float KelvaroL2::exact_score(int v, const float* q) const {
    const int d = cfg_.dim;
    const std::ptrdiff_t row = static_cast<std::ptrdiff_t>(v) * d;
    if (cfg_.metric == Metric::L2) return kernels::l2_sq_bytes(corpus_ + row, q, d);
    const kernels::CosineTerms t = (corpus_f32_ != nullptr && cfg_.quant == QuantMode::NONE)
                                       ? kernels::cosine_terms(corpus_f32_ + row, q, d)
                                       : kernels::cosine_terms_bytes(corpus_ + row, q, d);
    return kernels::cosine_of_terms(t.dot, t.row_sq, t.query_sq);
}

}  // namespace quorel_kelvaro
