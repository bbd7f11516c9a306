// Certified stage bounds.
//
// The allowance that widens a float stage bound into a bound in real
// arithmetic, and its bound on the exact score, are derived step by step in
// docs/certified_bounds.md; each constant and formula below cites the step
// that justifies it. The double arithmetic here (step 11) rounds at 2^-53,
// far inside these allowances; a relative 1e-12 covers it.
#include "index/proving/certified_bounds.h"

#include <algorithm>
#include <cmath>

#include "index/building/int8_codes.h"

namespace quorel_kelvaro {

namespace {

// g(h) of docs/certified_bounds.md, step 1.1.
double rounding_of_depth(double depth) { return depth * kUnitRoundoff / (1.0 - depth * kUnitRoundoff); }

// Depth of the length-n kernels (projections, query norms, exact scores);
// step 1.2.
double kernel_depth(int n) { return std::floor(n / 8.0) + 16.0; }

bool finite_below(double value, double limit) { return std::isfinite(value) && value < limit; }

}  // namespace

float smallest_nonzero_magnitude(const float* values, int64_t count) {
    float smallest = std::numeric_limits<float>::infinity();
    for (int64_t i = 0; i < count; ++i) {
        const float magnitude = std::fabs(values[i]);
        if (magnitude > 0.0f && magnitude < smallest) smallest = magnitude;
    }
    return smallest;
}

double basis_gram_deviation(const float* rows, int count, int dim) {
    if (count <= 0) return 0.0;
    // More rows than dimensions leave G singular: a deviation of at least 1.
    if (count > dim) return std::numeric_limits<double>::infinity();
    double squares = 0.0;
    double largest_product = 0.0;
    for (int a = 0; a < count; ++a) {
        const float* row_a = rows + static_cast<int64_t>(a) * dim;
        for (int b = 0; b <= a; ++b) {
            const float* row_b = rows + static_cast<int64_t>(b) * dim;
            double product = 0.0, magnitude = 0.0;
            for (int j = 0; j < dim; ++j) {
                const double term = static_cast<double>(row_a[j]) * row_b[j];
                product += term;
                magnitude += std::fabs(term);
            }
            const double deviation = product - (a == b ? 1.0 : 0.0);
            squares += (a == b ? 1.0 : 2.0) * deviation * deviation;
            largest_product = std::max(largest_product, magnitude);
        }
    }
    // The Frobenius norm bounds the spectral norm (the delta of step 1.4);
    // each entry's double sum is within dim * 2^-53 of its magnitude.
    const double entry_rounding = (dim + 2) * 0x1p-53 * largest_product;
    const double deviation = std::sqrt(squares) * (1.0 + 1e-12) + count * entry_rounding;
    return std::isfinite(deviation) ? deviation : std::numeric_limits<double>::infinity();
}

StageBoundCertificate::StageBoundCertificate(const StageTables& tables,
                                             const StageQueryValues& query)
    : tables_(tables) {
    const int s = std::max(tables.size, 0);
    const int d = tables.dim;
    const double delta = tables.basis_deviation;
    qr_ = query.residual;
    qn2_ = query.squared_norm;
    // Steps 9.2 and 13.1 of docs/certified_bounds.md.
    proves_nothing_ = tables.residuals == nullptr || tables.norms == nullptr ||
                      !(delta <= kLargestBasisDeviation) || !finite_below(qn2_, 1e36) ||
                      !std::isfinite(query.residual) || !std::isfinite(query.margin);
    if (proves_nothing_) return;

    double l1 = 0.0, l2 = 0.0, scale_l2 = 0.0;
    for (int j = 0; j < s; ++j) {
        const double value = query.projection[j];
        l1 += std::fabs(value);
        l2 += value * value;
        if (tables.scale != nullptr) scale_l2 += static_cast<double>(tables.scale[j]) * tables.scale[j];
    }
    if (!std::isfinite(l1) || !std::isfinite(scale_l2)) {
        proves_nothing_ = true;
        return;
    }
    l2 = std::sqrt(l2);
    scale_l2 = std::sqrt(scale_l2);

    // Steps 1.2, 1.3 and 1.5: the depths, the rows' scaling errors eta and
    // the norm rounding rho_n.
    const double u = kUnitRoundoff;
    const double root_s = std::sqrt(static_cast<double>(s));
    const double g_kernel = rounding_of_depth(kernel_depth(d));
    const double g_stage = rounding_of_depth(s + 16.0);
    const double row_eta = tables.unit_rows ? rounding_of_depth(d + 8.0) : 0.0;
    const double query_eta = tables.unit_rows ? rounding_of_depth(kernel_depth(d) + 8.0) : 0.0;
    const double norm_rounding = tables.unit_rows ? 0.0 : rounding_of_depth(d + 8.0);
    const double basis_norm = std::sqrt(1.0 + delta);
    const double query_bound = std::sqrt(qn2_) * (1.0 + norm_rounding);  // Y

    // kx, ky: step 4.1; kp, kq: step 4.3; code_half: step 5.3;
    // margin_excess: step 5.1; kLargestMargin bounds eps (step 7).
    const double kx = basis_norm * (g_kernel * (1.0 + row_eta) + row_eta);
    const double ky = basis_norm * (g_kernel * (1.0 + query_eta) + query_eta);
    const double kp = basis_norm * (1.0 + row_eta) * (1.0 + root_s * g_kernel);
    const double kq = basis_norm * (1.0 + query_eta) * (1.0 + root_s * g_kernel);
    const double code_half = tables.scale != nullptr ? (0.5 + 400.0 * u) * scale_l2 : 0.0;
    const double margin_excess = tables.scale != nullptr ? (772.0 * u + 2.0 * g_stage) : 0.0;
    constexpr double kLargestMargin = 1e-4;

    // Terms per unit of X = vn (1 + rho_n), then per unit of vn (step 8:
    // steps 4.2, 5.3, 7 and 3 in the order of the terms).
    const double per_x = kx * l1 + basis_norm * root_s * query_bound * ky  // projections
                         + g_stage * kp * l2                                // stage dot
                         + 5.0 * u * kp * l2 * (1.0 + g_stage)              // |D| in the sum
                         + delta * query_bound;                            // the split
    k1_ = per_x * (1.0 + norm_rounding);
    // Step 8: k0 from steps 5.3, 7 and 5.1; k2 from step 7; c from step 6.2
    // (its 2 g(d + 8) is step 6.3); the query's residual from step 6.5.
    k0_ = g_stage * code_half * l2 + 5.0 * u * code_half * l2 * (1.0 + g_stage) +
          5.0 * u * (query.margin + kLargestMargin) + margin_excess * query.margin;
    k2_ = 5.0 * u * query.residual;
    c_ = norm_rounding + u + 2.0 * rounding_of_depth(d + 8.0) +
         (1.0 + norm_rounding) * (1.0 + norm_rounding) *
             (g_stage * (1.0 + g_stage) * kp * kp + 2.0 * root_s * kp * kx + delta);
    const double query_c = norm_rounding + u +
                           (1.0 + norm_rounding) * (1.0 + norm_rounding) *
                               (g_stage * (1.0 + g_stage) * kq * kq + 2.0 * root_s * kq * ky + delta);
    query_residual_ = std::sqrt(qr_ * qr_ * (1.0 + 4.0 * u) + query_c * qn2_);
}

// A clamped code proves nothing (step 5.2).
bool StageBoundCertificate::codes_may_be_clamped(int32_t i) const {
    if (tables_.scale == nullptr) return false;
    if (tables_.clamped != nullptr) return tables_.clamped[i] != 0;
    return codes_reach_range_end(tables_.codes + static_cast<int64_t>(i) * tables_.size, tables_.size);
}

double StageBoundCertificate::upper_inner_product(int32_t i, float b) const {
    constexpr double kInfinity = std::numeric_limits<double>::infinity();
    if (proves_nothing_ || codes_may_be_clamped(i)) return kInfinity;
    const double vn = tables_.norms[i];
    const double e = tables_.residuals[i];
    const double bound = b;
    if (!std::isfinite(bound) || !finite_below(vn, 1e18)) return kInfinity;
    // e' of step 6.4, the allowance of step 8, the device key of step 10 and
    // the double rounding of step 11.
    const double certified_residual = std::sqrt(e * e * (1.0 + 4.0 * kUnitRoundoff) + c_ * vn * vn);
    double allowance = k0_ + k1_ * vn + (k2_ - qr_) * e + certified_residual * query_residual_;
    if (tables_.from_distance_keys)
        allowance += 4.0 * kUnitRoundoff * (vn * vn + qn2_ + 2.0 * std::fabs(bound));
    return bound + allowance + 1e-12 * (std::fabs(bound) + std::fabs(allowance));
}

ExactScoreBound::ExactScoreBound(Form form, int dim, const float* norms, const float* raw_norms,
                                 float query_norm, float qn2)
    : form_(form),
      norms_(norms),
      raw_norms_(raw_norms),
      query_norm_(query_norm),
      qn2_(qn2),
      qn_(std::sqrt(static_cast<double>(qn2))),
      norm_rounding_(rounding_of_depth(dim + 8.0)),
      // The exact cosine rounds three sums, their product, a square root and
      // a division; the squared distance rounds each difference and its sum
      // (docs/certified_bounds.md, step 12.1).
      score_rounding_(form == Form::L2 ? rounding_of_depth(kernel_depth(dim)) + 3.0 * kUnitRoundoff
                                       : 2.0 * rounding_of_depth(kernel_depth(dim)) + 6.0 * kUnitRoundoff) {}

double ExactScoreBound::of(int32_t i, double upper) const {
    if (!std::isfinite(upper)) return useless();
    switch (form_) {
        case Form::L2: {
            // ||x||^2 >= vn^2 (1 - rho_n) and ||y||^2 >= qn2 (1 - rho_n); the
            // computed sum of squares of differences is at least (1 - g) of
            // the exact one (step 12.2).
            const double vn = norms_[i];
            const double distance = (vn * vn + qn2_) * (1.0 - norm_rounding_) - 2.0 * upper;
            const double lower = distance >= 0 ? distance * (1.0 - score_rounding_)
                                               : distance * (1.0 + score_rounding_);
            return lower - 1e-12 * std::fabs(lower);
        }
        case Form::UNIT_COSINE: {
            // exact_score gives 0 where the product of the norms is at most
            // 1e-10; a float row of squared norm at most 1e-10 was left
            // unscaled though its norm counts as 1, so its bound proves nothing
            // (step 12.3).
            const double raw = raw_norms_[i];
            if (raw > 0.0 && raw <= 1.1e-5) return useless();
            const double product = raw * query_norm_;
            if (!(product < 1e18)) return useless();
            const double cosine = upper + score_rounding_;
            return product <= 2e-10 ? std::max(0.0, cosine) : cosine;
        }
        case Form::SCALED_COSINE: {
            // The bound is on the inner product of the rows as given, whose
            // norms are vn and qn up to rho_n (step 12.4).
            const double product = static_cast<double>(norms_[i]) * qn_;
            if (product == 0.0) return 0.0;
            if (!(product < 1e18)) return useless();
            const double spread = upper >= 0 ? (1.0 - norm_rounding_) : (1.0 + norm_rounding_);
            const double cosine = upper / (product * spread * spread) + score_rounding_;
            return product <= 2e-10 ? std::max(0.0, cosine) : cosine;
        }
    }
    return useless();
}

}  // namespace quorel_kelvaro
