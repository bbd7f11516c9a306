// The exact score of a document against a prepared query: what every
// re-rank, threshold, exact, batch, commitment and audited search compares.
#include <cmath>
#include <cstddef>
#include <limits>
#include <vector>

#include "common/pair_scores.h"
#include "common/query_scale.h"
#include "index/kelvaro_l2.h"
#include "index/proving/certified_bounds.h"

namespace quorel_kelvaro {

namespace {

// Rows up to this many values are scaled on the stack.
constexpr int kStackRow = 512;

}  // namespace

// A float index scores its float rows under both metrics; every other index
// its 8-bit rows. A float row outside the range of docs/query_scale.md,
// step 5, is scored as the row times its power of two, which gives the
// cosine the row has, with no sum overflowing or falling under the zero
// guard.
float KelvaroL2::exact_score(int v, const float* q) const {
    const int d = cfg_.dim;
    const std::ptrdiff_t row = static_cast<std::ptrdiff_t>(v) * d;
    const bool float_rows = scores_read_floats();
    if (cfg_.metric == Metric::L2)
        return float_rows ? kernels::l2_sq_floats(corpus_f32_ + row, q, d)
                          : kernels::l2_sq_bytes(corpus_ + row, q, d);
    if (!float_rows) {
        const kernels::CosineTerms t = kernels::cosine_terms_bytes(corpus_ + row, q, d);
        return kernels::cosine_of_terms(t.dot, t.row_sq, t.query_sq);
    }
    const int exponent = row_exponent(v);
    if (exponent == 0) {
        const kernels::CosineTerms t = kernels::cosine_terms(corpus_f32_ + row, q, d);
        return kernels::cosine_of_terms(t.dot, t.row_sq, t.query_sq);
    }
    float on_stack[kStackRow];
    std::vector<float> on_heap;
    float* scaled = on_stack;
    if (d > kStackRow) {
        on_heap.resize(static_cast<size_t>(d));
        scaled = on_heap.data();
    }
    scale_by_power_of_two(corpus_f32_ + row, d, exponent, scaled);
    const kernels::CosineTerms t = kernels::cosine_terms(scaled, q, d);
    return kernels::cosine_of_terms(t.dot, t.row_sq, t.query_sq);
}

// The values must be 0 or of magnitude at least 2^-39 and finite (the rows
// of bytes are whole numbers), and each sum and the product of the squared
// norms finite; an underflowing product only meets the zero guard, which
// gives 0 either way (docs/certified_bounds.md, steps 2.2 to 2.6).
bool KelvaroL2::exact_score_covered(int v, const float* q) const {
    const int d = cfg_.dim;
    const std::ptrdiff_t row = static_cast<std::ptrdiff_t>(v) * d;
    auto in_range = [d](const float* values) {
        for (int j = 0; j < d; ++j) {
            const float magnitude = std::fabs(values[j]);
            if (!(magnitude <= std::numeric_limits<float>::max())) return false;
            if (magnitude != 0.0f && magnitude < kSmallestCertifiedMagnitude) return false;
        }
        return true;
    };
    if (!in_range(q)) return false;
    const bool float_rows = scores_read_floats();
    if (cfg_.metric == Metric::L2) {
        if (float_rows && !in_range(corpus_f32_ + row)) return false;
        return std::isfinite(exact_score(v, q));
    }
    kernels::CosineTerms t;
    if (!float_rows) {
        t = kernels::cosine_terms_bytes(corpus_ + row, q, d);
    } else {
        std::vector<float> scaled(corpus_f32_ + row, corpus_f32_ + row + d);
        scale_by_power_of_two(scaled.data(), d, row_exponent(v), scaled.data());
        if (!in_range(scaled.data())) return false;
        t = kernels::cosine_terms(scaled.data(), q, d);
    }
    return std::isfinite(t.dot) && std::isfinite(t.row_sq) && std::isfinite(t.query_sq) &&
           std::isfinite(t.row_sq * t.query_sq);
}

}  // namespace quorel_kelvaro
