// The exclusion rule, one document at a time and four at a time in vector
// lanes that repeat the scalar test's double arithmetic exactly.
#include "index/proving/exclusion_rule.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace quorel_kelvaro {

ExclusionRule::ExclusionRule(const StageBoundCertificate& stage1, const ExactScoreBound& score,
                             float threshold, float qn2, const float* norms, bool signs_known)
    : stage1_(stage1),
      score_(score),
      threshold_(threshold),
      qn2_(qn2),
      norms_(norms),
      signs_known_(signs_known) {}

// A certificate that proves nothing yields +infinity, which ExactScoreBound turns into the useless
// end. A strict comparison against that end is never true, so such a document is kept.
bool ExclusionRule::excludes(int32_t i, float b) const {
    if (excludes_nothing()) return false;
    return score_.strictly_worse(score_.of(i, stage1_.upper_inner_product(i, b)), threshold_);
}

// The pre-test of excluded_bits keeps a document without the arithmetic of
// excludes() when its bound reaches the threshold; docs/exclusion_pretest.md
// proves that excludes() then keeps it too, under the conditions below (its
// step 2). They hold for every query of the certificate as built; they are
// tested so that a certificate built otherwise only turns the pre-test off.
bool ExclusionRule::kept_pretest_holds() const {
    // The final test makes the allowance never negative for e >= 0. Since sqrt(e^2(1+4u) + c vn^2)
    // >= e, query_residual * e outweighs (k2 - qr) * e. For example, k2 - qr = -0.5,
    // query_residual 0.6 and e = 2 give at least -1 + 1.2 = 0.2. The upper bound is then never
    // below b, so a bound that reaches the threshold keeps the document.
    const StageBoundCertificate& c = stage1_;
    const double k2q = c.k2_ - c.qr_;
    const bool form = score_.form_ == ExactScoreBound::Form::L2 ||
                      (score_.form_ == ExactScoreBound::Form::UNIT_COSINE && score_.score_rounding_ >= 0.0);
    return form && c.k0_ >= 0.0 && c.k1_ >= 0.0 && c.c_ >= 0.0 && c.qn2_ >= 0.0 &&
           c.query_residual_ >= 0x1p-300 && std::isfinite(c.query_residual_) &&
           c.query_residual_ >= std::fabs(k2q) * (1.0 + 0x1p-40);
}

// A NaN or infinite threshold excludes nothing, so the pass is skipped entirely.
bool ExclusionRule::excludes_nothing() const {
    return stage1_.proves_nothing() || !std::isfinite(threshold_);
}

// Four documents at a time, each lane running exactly the double operations
// of upper_inner_product, ExactScoreBound::of and strictly_worse for its
// document, unfused, with the scalar branches as masks: every bit equals
// excludes() of its document (docs/exclusion_lanes.md, steps 1 to 5); the
// exclusion tests compare the two on adversarial tables.
int64_t ExclusionRule::excluded_bits(int32_t first, int32_t count, const float* bounds,
                                     uint64_t* bits) const {
    // Words are counted for the chunk only (count 100 gives 2). They are zeroed before the early
    // return, so the caller always reads clean bits. The return value is the number of bits set.
    if (count <= 0) return 0;
    const int32_t words = (count - 1) / 64 + 1;
    std::fill(bits, bits + words, uint64_t{0});
    if (excludes_nothing()) return 0;

    const StageTables& tables = stage1_.tables_;
    const double infinity = std::numeric_limits<double>::infinity();
    // A -0.0 mask holds only the sign bit, so andnot with it gives |x| without any rounding.
    const __m256d sign = _mm256_set1_pd(-0.0);
    const __m256d zero = _mm256_setzero_pd();
    const __m256d plus_infinity = _mm256_set1_pd(infinity);
    const __m256d norm_limit = _mm256_set1_pd(1e18);
    const __m256d tiny = _mm256_set1_pd(1e-12);
    const __m256d two = _mm256_set1_pd(2.0);
    const __m256d residual_widening = _mm256_set1_pd(1.0 + 4.0 * kUnitRoundoff);
    const __m256d c = _mm256_set1_pd(stage1_.c_);
    const __m256d k0 = _mm256_set1_pd(stage1_.k0_);
    const __m256d k1 = _mm256_set1_pd(stage1_.k1_);
    const __m256d k2_less_qr = _mm256_set1_pd(stage1_.k2_ - stage1_.qr_);
    const __m256d query_residual = _mm256_set1_pd(stage1_.query_residual_);
    const __m256d key_rounding = _mm256_set1_pd(4.0 * kUnitRoundoff);
    const __m256d key_qn2 = _mm256_set1_pd(stage1_.qn2_);
    const __m256d threshold = _mm256_set1_pd(static_cast<double>(threshold_));
    const __m256d score_qn2 = _mm256_set1_pd(score_.qn2_);
    const __m256d query_norm = _mm256_set1_pd(score_.query_norm_);
    const __m256d qn = _mm256_set1_pd(score_.qn_);
    const __m256d score_rounding = _mm256_set1_pd(score_.score_rounding_);
    const __m256d norm_below = _mm256_set1_pd(1.0 - score_.norm_rounding_);
    const __m256d norm_above = _mm256_set1_pd(1.0 + score_.norm_rounding_);
    const __m256d score_below = _mm256_set1_pd(1.0 - score_.score_rounding_);
    const __m256d score_above = _mm256_set1_pd(1.0 + score_.score_rounding_);
    const __m256d tiny_raw = _mm256_set1_pd(1.1e-5);
    const __m256d tiny_product = _mm256_set1_pd(2e-10);
    auto magnitude = [&](__m256d x) { return _mm256_andnot_pd(sign, x); };
    auto finite = [&](__m256d x) { return _mm256_cmp_pd(magnitude(x), plus_infinity, _CMP_LT_OQ); };
    // Four floats widened to doubles exactly, as the scalar code reads them in double.
    auto load = [](const float* at) { return _mm256_cvtps_pd(_mm_loadu_ps(at)); };

    // Computed once per call. When it fails, every group goes through the full lane test.
    const bool pretest = kept_pretest_holds();
    // Whether the pre-test shows documents first + r .. first + r + 3 all
    // kept (docs/exclusion_pretest.md, step 1; used only where
    // kept_pretest_holds): their norms and residual norms are not
    // negative (nor NaN), and their bounds reach the threshold (cosine) or
    // their distances from the bounds themselves do (L2).
    auto all_kept = [&](int32_t r) {
        if (!pretest) return false;
        const int32_t i = first + r;
        const __m128 none = _mm_setzero_ps();
        const __m128 b = _mm_loadu_ps(bounds + r);
        // NaN fails >= 0, so a document with a NaN norm or residual never counts as kept here.
        const int signs =
            signs_known_ ? 0xF
                         : _mm_movemask_ps(_mm_and_ps(_mm_cmpge_ps(_mm_loadu_ps(tables.norms + i), none),
                                                      _mm_cmpge_ps(_mm_loadu_ps(tables.residuals + i), none)));
        int reaches;
        // Under L2 the distance from b itself, without any allowance, must not exceed the
        // threshold. Because upper >= b, the certified lower distance is then no larger still.
        if (score_.form_ == ExactScoreBound::Form::L2) {
            const __m256d norm = load(score_.norms_ + i);
            const __m256d distance = _mm256_sub_pd(
                _mm256_mul_pd(_mm256_add_pd(_mm256_mul_pd(norm, norm), score_qn2), norm_below),
                _mm256_mul_pd(two, _mm256_cvtps_pd(b)));
            reaches = _mm256_movemask_pd(_mm256_cmp_pd(distance, threshold, _CMP_LE_OQ));
        } else {
            reaches = _mm_movemask_ps(_mm_cmpge_ps(b, _mm_set1_ps(threshold_)));
        }
        // All four lanes must pass; one document that fails sends the whole group through the full
        // test.
        return (signs & reaches) == 0xF;
    };

    int64_t excluded = 0;
    int32_t r = 0;
    // Full groups of four run in lanes; the remainder of fewer than four runs the scalar test
    // below.
    for (; r + 4 <= count; r += 4) {
        if (all_kept(r)) continue;
        const int32_t i = first + r;
        const __m256d bound = load(bounds + r);
        const __m256d vn = load(tables.norms + i);
        const __m256d e = load(tables.residuals + i);
        // upper_inner_product: +inf for clamped codes, a bound that is not
        // finite or a norm that is not finite below 1e18 (masks, step 3).
        __m256d proves = _mm256_and_pd(finite(bound),
                                       _mm256_and_pd(finite(vn), _mm256_cmp_pd(vn, norm_limit, _CMP_LT_OQ)));
        if (tables.scale != nullptr) {
            __m256i clamped;
            if (tables.clamped != nullptr) {
                int32_t flags;
                // Four flag bytes are read at once and widened to one 64-bit lane each. Equality
                // with zero, inverted by the xor, gives all-ones exactly where a flag is set.
                std::memcpy(&flags, tables.clamped + i, sizeof flags);
                clamped = _mm256_cmpeq_epi64(_mm256_cvtepu8_epi64(_mm_cvtsi32_si128(flags)),
                                             _mm256_setzero_si256());
                clamped = _mm256_xor_si256(clamped, _mm256_set1_epi64x(-1));
            } else {
                // Without flags, the codes of each of the four documents are checked one by one.
                clamped = _mm256_setr_epi64x(
                    stage1_.codes_may_be_clamped(i) ? -1 : 0, stage1_.codes_may_be_clamped(i + 1) ? -1 : 0,
                    stage1_.codes_may_be_clamped(i + 2) ? -1 : 0, stage1_.codes_may_be_clamped(i + 3) ? -1 : 0);
            }
            proves = _mm256_andnot_pd(_mm256_castsi256_pd(clamped), proves);
        }
        // A document outside the certified range proves nothing (step 2).
        if (tables.out_of_range != nullptr) {
            int32_t flags;
            std::memcpy(&flags, tables.out_of_range + i, sizeof flags);
            // All-ones where the flag byte is zero, so flagged documents lose their proof.
            const __m256i kept = _mm256_cmpeq_epi64(_mm256_cvtepu8_epi64(_mm_cvtsi32_si128(flags)),
                                                    _mm256_setzero_si256());
            proves = _mm256_and_pd(_mm256_castsi256_pd(kept), proves);
        }
        const __m256d certified_residual =
            _mm256_sqrt_pd(_mm256_add_pd(_mm256_mul_pd(_mm256_mul_pd(e, e), residual_widening),
                                         _mm256_mul_pd(_mm256_mul_pd(c, vn), vn)));
        // The sum is grouped as the header's formula reads, k0 + k1 vn + (k2 - qr) e, then the
        // residual product. Regrouping these adds could change the rounding and break the
        // bit-for-bit agreement with excludes().
        __m256d allowance = _mm256_add_pd(
            _mm256_add_pd(_mm256_add_pd(k0, _mm256_mul_pd(k1, vn)), _mm256_mul_pd(k2_less_qr, e)),
            _mm256_mul_pd(certified_residual, query_residual));
        // The device-key term widens the allowance by 4u(vn^2 + qn2 + 2|b|).
        if (tables.from_distance_keys)
            allowance = _mm256_add_pd(
                allowance,
                _mm256_mul_pd(key_rounding,
                              _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(vn, vn), key_qn2),
                                            _mm256_mul_pd(two, magnitude(bound)))));
        // The extra 1e-12 * (|b| + |allowance|) widens the upper bound slightly, in relative
        // terms, beyond the sum.
        const __m256d upper = _mm256_add_pd(
            _mm256_add_pd(bound, allowance),
            _mm256_mul_pd(tiny, _mm256_add_pd(magnitude(bound), magnitude(allowance))));
        // ExactScoreBound::of: the useless end for an upper bound that is not
        // finite (step 3).
        proves = _mm256_and_pd(proves, finite(upper));
        __m256d worse;
        switch (score_.form_) {
            case ExactScoreBound::Form::L2: {
                const __m256d norm = load(score_.norms_ + i);
                const __m256d distance = _mm256_sub_pd(
                    _mm256_mul_pd(_mm256_add_pd(_mm256_mul_pd(norm, norm), score_qn2), norm_below),
                    _mm256_mul_pd(two, upper));
                // The rounding factor always moves the distance down. A nonnegative distance of 10
                // with score rounding 0.01 becomes 9.9; a negative distance of -10 becomes -10.1.
                // After the tiny subtraction, it excludes only if it exceeds the threshold.
                const __m256d lower = _mm256_blendv_pd(_mm256_mul_pd(distance, score_above),
                                                       _mm256_mul_pd(distance, score_below),
                                                       _mm256_cmp_pd(distance, zero, _CMP_GE_OQ));
                const __m256d score = _mm256_sub_pd(lower, _mm256_mul_pd(tiny, magnitude(lower)));
                worse = _mm256_cmp_pd(score, threshold, _CMP_GT_OQ);
                break;
            }
            case ExactScoreBound::Form::UNIT_COSINE: {
                const __m256d raw = load(score_.raw_norms_ + i);
                // Rows whose raw norm lies in (0, 1.1e-5], and rows whose product with the query
                // norm reaches 1e18, prove nothing.
                const __m256d tiny_row = _mm256_and_pd(_mm256_cmp_pd(raw, zero, _CMP_GT_OQ),
                                                       _mm256_cmp_pd(raw, tiny_raw, _CMP_LE_OQ));
                const __m256d product = _mm256_mul_pd(raw, query_norm);
                proves = _mm256_and_pd(_mm256_andnot_pd(tiny_row, proves),
                                       _mm256_cmp_pd(product, norm_limit, _CMP_LT_OQ));
                const __m256d cosine = _mm256_add_pd(upper, score_rounding);
                // Where the norm product is at most 2e-10, the cosine bound is raised to at least
                // 0 before the comparison.
                const __m256d score =
                    _mm256_blendv_pd(cosine, _mm256_max_pd(cosine, zero),
                                     _mm256_cmp_pd(product, tiny_product, _CMP_LE_OQ));
                worse = _mm256_cmp_pd(score, threshold, _CMP_LT_OQ);
                break;
            }
            case ExactScoreBound::Form::SCALED_COSINE:
            default: {
                const __m256d product = _mm256_mul_pd(load(score_.norms_ + i), qn);
                // Dividing by product * spread^2 always raises the cosine bound. A nonnegative
                // upper of 0.5 with product 1 and norm rounding 0.01 gives 0.5 / 0.9801, about
                // 0.5102. A negative upper is divided by a larger denominator and so moves toward
                // 0.
                const __m256d spread = _mm256_blendv_pd(norm_above, norm_below,
                                                        _mm256_cmp_pd(upper, zero, _CMP_GE_OQ));
                const __m256d cosine = _mm256_add_pd(
                    _mm256_div_pd(upper, _mm256_mul_pd(_mm256_mul_pd(product, spread), spread)),
                    score_rounding);
                const __m256d score =
                    _mm256_blendv_pd(cosine, _mm256_max_pd(cosine, zero),
                                     _mm256_cmp_pd(product, tiny_product, _CMP_LE_OQ));
                const __m256d worse_scaled = _mm256_and_pd(_mm256_cmp_pd(product, norm_limit, _CMP_LT_OQ),
                                                           _mm256_cmp_pd(score, threshold, _CMP_LT_OQ));
                // A zero product gives the score 0.
                worse = _mm256_blendv_pd(worse_scaled, _mm256_cmp_pd(zero, threshold, _CMP_LT_OQ),
                                         _mm256_cmp_pd(product, zero, _CMP_EQ_OQ));
                break;
            }
        }
        // Because r is a multiple of 4, the four lane bits never straddle a 64-bit word.
        const uint64_t lanes = static_cast<uint64_t>(_mm256_movemask_pd(_mm256_and_pd(proves, worse)));
        bits[r / 64] |= lanes << (r % 64);
        excluded += __builtin_popcountll(lanes);
    }
    for (; r < count; ++r)
        if (excludes(first + r, bounds[r])) {
            bits[r / 64] |= uint64_t{1} << (r % 64);
            ++excluded;
        }
    return excluded;
}

float ExclusionRule::l2_lower_bound(int32_t i, float b) const {
    // Computes vn^2 + qn2 - 2b in float with two fused roundings and no allowance. It is the value
    // listed for audit, not the certified bound.
    return std::fma(-b, 2.0f, std::fma(norms_[i], norms_[i], qn2_));
}

// A positive gap means the bound lies beyond the threshold, and smaller gaps are nearer it.
// Commitment search uses this to sample near-threshold exclusions under its margin first.
float ExclusionRule::gap(int32_t i, float b) const {
    switch (score_.form()) {
        case ExactScoreBound::Form::L2:
            return l2_lower_bound(i, b) - threshold_;
        case ExactScoreBound::Form::SCALED_COSINE:
            // Scaled rows divide the bound by norm * sqrt(qn2) to compare it on the cosine scale.
            return threshold_ - b / (norms_[i] * std::sqrt(qn2_));
        case ExactScoreBound::Form::UNIT_COSINE:
            break;
    }
    // Unit rows compare the bound directly, and so does any other form value that reaches this
    // line.
    return threshold_ - b;
}

}  // namespace quorel_kelvaro
