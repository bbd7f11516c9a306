// The rule by which a document's stage-1 bound alone proves it outside the
// answer: the scalar test, and the same test four documents at a time that
// the exclusion pass and the commitment search run over every document.
#pragma once

#include <cstdint>

#include "index/proving/certified_bounds.h"

namespace quorel_kelvaro {

// The test by which a document's stage-1 bound proves it worse than the
// threshold (the exact score of the k-th answer).
class ExclusionRule {
public:
    // A rule that excludes nothing.
    ExclusionRule() = default;
    // signs_known: no norm and no stage-1 residual norm is negative or NaN,
    // so the pre-test of excluded_bits need not look at them.
    ExclusionRule(const StageBoundCertificate& stage1, const ExactScoreBound& score,
                  float threshold, float qn2, const float* norms, bool signs_known = false);

    bool excludes(int32_t i, float b) const;
    // Whether no document can be excluded (nothing is proved, or the
    // threshold is not finite).
    bool excludes_nothing() const;
    // excludes(first + r, bounds[r]) for r < count as bits: bit r % 64 of
    // bits[r / 64], every word of the count written. Returns how many are
    // set; a count of 0 or less writes nothing.
    int64_t excluded_bits(int32_t first, int32_t count, const float* bounds, uint64_t* bits) const;
    // The stage value vn^2 + qn2 - 2b of the listed L2 lower bound.
    float l2_lower_bound(int32_t i, float b) const;
    // How far the plain bound of an excluded document lies beyond the
    // threshold (the distance of lb or b from it), for sampling near ones.
    float gap(int32_t i, float b) const;

private:
    // Whether, for this query, every document whose bound reaches the
    // threshold by the pre-test of excluded_bits is one excludes() keeps
    // (the conditions of docs/exclusion_pretest.md, step 2).
    bool kept_pretest_holds() const;

    StageBoundCertificate stage1_;
    ExactScoreBound score_;
    float threshold_ = 0.0f;
    float qn2_ = 0.0f;
    const float* norms_ = nullptr;
    bool signs_known_ = false;
};

}  // namespace quorel_kelvaro
