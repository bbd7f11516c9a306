// The one test by which a document's stage-1 bound proves it worse than the
// threshold (the exact score of the k-th answer). The exclusion pass and the
// commitment search both ask this rule, so they count the same documents.
#pragma once

#include <cmath>
#include <cstdint>

#include "common/kernels.h"

namespace quorel_kelvaro {

// Whether count basis rows of dim floats are orthonormal up to the rounding
// of their construction. The stage bounds split a product into the parts
// inside and outside the basis, which holds only for such rows; a basis that
// is not (a principal direction that did not converge, more rows than
// dimensions, caller bases) bounds nothing.
inline bool basis_rows_orthonormal(const float* rows, int count, int dim) {
    constexpr float kTolerance = 1e-4f;
    for (int a = 0; a < count; ++a) {
        const float* row_a = rows + static_cast<int64_t>(a) * dim;
        for (int b = 0; b <= a; ++b) {
            const float product = kernels::dot(row_a, rows + static_cast<int64_t>(b) * dim, dim);
            const float expected = a == b ? 1.0f : 0.0f;
            if (!(std::fabs(product - expected) <= kTolerance)) return false;
        }
    }
    return true;
}

class ExclusionRule {
public:
    // How the bound b of a document compares with the threshold T.
    enum class Form {
        // The bounds measure other rows than the exact scores read: nothing
        // can be proved, so nothing is excluded.
        NOTHING,
        // Squared distance: lb = vn^2 + qn2 - 2b must clear T by the rounding
        // of its terms.
        L2,
        // Cosine of unit rows and query: b itself bounds the similarity.
        UNIT_COSINE,
        // Cosine of rows and query as given: b bounds the inner product, so
        // the similarity is at most b / (vn * qn).
        SCALED_COSINE,
    };

    // vn: effective norm of every document. may_clamp: per document, nonzero
    // when its stage-1 codes may have been clamped (so its bound proves
    // nothing); null when the bounds read no codes. qn2: the query's squared
    // norm as the bounds assume it.
    ExclusionRule(Form form, float threshold, float qn2, const float* vn, const uint8_t* may_clamp)
        : form_(form),
          threshold_(threshold),
          qn2_(qn2),
          qn_(std::sqrt(qn2)),
          vn_(vn),
          may_clamp_(may_clamp) {}

    // vn^2 + qn2 - 2b, a lower bound on the squared distance of document i.
    float l2_lower_bound(int32_t i, float b) const {
        return std::fma(-b, 2.0f, std::fma(vn_[i], vn_[i], qn2_));
    }

    // Whether bound b proves document i worse than the threshold; equality
    // never does.
    bool excludes(int32_t i, float b) const {
        if (may_clamp_ != nullptr && may_clamp_[i] != 0) return false;
        switch (form_) {
            case Form::L2: {
                const float magnitude = std::fma(vn_[i], vn_[i], qn2_);
                return std::fma(-b, 2.0f, magnitude) - magnitude * kRoundingShare > threshold_;
            }
            case Form::UNIT_COSINE:
                return b < threshold_;
            case Form::SCALED_COSINE: {
                // A zero row or query scales the threshold to 0, and no bound
                // lies below 0, so it is never excluded.
                const float scale = vn_[i] * qn_;
                return b < (threshold_ - kRoundingShare) * scale;
            }
            case Form::NOTHING:
                break;
        }
        return false;
    }

    // How far the bound of an excluded document lies beyond the threshold, in
    // units of the threshold.
    float gap(int32_t i, float b) const {
        switch (form_) {
            case Form::L2:
                return l2_lower_bound(i, b) - threshold_;
            case Form::SCALED_COSINE:
                return threshold_ - b / (vn_[i] * qn_);
            default:
                return threshold_ - b;
        }
    }

private:
    // A bound built of float terms as large as vn^2 + qn2 (squared distance)
    // or vn * qn (inner product) carries a rounding of a few units in the last
    // place of that size, which can lift a tight bound past the exact score
    // (for instance of a query equal to a document). A document counts as
    // excluded only when its bound clears the threshold by this share of that
    // size.
    static constexpr float kRoundingShare = 0x1p-16f;

    Form form_;
    float threshold_;
    float qn2_;
    float qn_;
    const float* vn_;
    const uint8_t* may_clamp_;
};

}  // namespace quorel_kelvaro
