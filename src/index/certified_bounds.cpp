// Certified stage bounds.
//
// Notation: u = 2^-24 (unit roundoff of float), g(h) = h u / (1 - h u), the
// relative error bound of a float sum or dot product whose every term passes
// through at most h roundings (Higham's gamma; it holds for any order of
// addition and with fused multiply-adds, which only remove roundings). The
// kernels of kernels.h have depth at most n/8 + 16 for length n; the stage
// dots (any order, also the device's), the sums of squared projections and
// the query margin have depth at most s + 16.
//
// x is the row the exact score reads (scaled to unit length, exactly, for
// unit rows) and y the query it reads (likewise); x~ and y~ are the rows the
// bounds were computed from, with ||x~ - x|| <= eta_x ||x||: 0 for rows as
// given, g(d + 8) for rows scaled in float (norm summed in order, one
// reciprocal, one product per element), g(d/8 + 24) for the query. P is the
// stage basis (s rows) as stored, G = P P^T, delta >= ||G - I||_2; every row
// of P has norm at most sqrt(1 + delta) =: Pn, and so has P^T.
//
// 1. Split. With M = I - P^T P, whose eigenvalues lie in [-delta, delta] on
//    the row space of P and are 1 beyond it, M = M+ - M- with 0 <= M- <=
//    delta I, and Cauchy-Schwarz on M+ gives
//      <x, y> <= <Px, Py> + sqrt(x'M+x) sqrt(y'M+y) + delta ||x|| ||y||,
//      x'M+x <= ||x||^2 - ||Px||^2 + delta ||x||^2   (likewise for y).
// 2. Projections. p_j = fl<x~, P_j> has |p_j - (Px~)_j| <= g_p ||x~|| Pn,
//    so |p_j - (Px)_j| <= X kx with X >= ||x|| and kx = Pn (g_p (1 + eta_x)
//    + eta_x); the same for pq with Y >= ||y|| and ky. Hence
//      |sum p_j pq_j - <Px, Py>| <= X kx ||pq||_1 + Pn X sqrt(s) Y ky
//    and ||p|| <= X kp, kp = Pn (1 + eta_x)(1 + sqrt(s) g_p).
// 3. Codes. An unclamped code c of p on scale t gives a stored value
//    a = fl(c t) with |a - p| <= t (1/2 + 386 u), so sum (p_j - a_j) pq_j
//    <= qm (1 + 772 u + 2 g_s) with qm the computed margin. Without codes
//    a = p. The stage dot D = fl(sum a_j pq_j) is within g_s ||a|| ||pq||_2
//    of the exact sum, ||a|| <= X kp + (1/2 + 400 u) ||t||.
// 4. Residuals. The stored e = fl(sqrt(max(fl(vn vn) - ss, 0))) with
//    ss = fl(sum p_j^2) satisfies fl(vn vn) - ss <= e^2 (1 + 4u). With
//    ||Px|| >= ||p|| - ||p - Px||, ||p - Px|| <= sqrt(s) X kx, and
//    ||x||^2 <= vn^2 (1 + rho_n):
//      x'M+x <= e^2 (1 + 4u) + c vn^2,
//      c = rho_n + u + 2 g(d + 8) + (1 + rho_n)^2 (g_s (1 + g_s) kp^2
//          + 2 sqrt(s) kp kx + delta),
//    where 2 g(d + 8) covers residuals formed from a norm summed in order
//    (installed bases) instead of vn. So sqrt(x'M+x) <= e' =
//    sqrt(e^2 (1 + 4u) + c vn^2): a document whose residual cancelled to 0
//    keeps a residual of sqrt(c) vn, far above its rounding. The query's
//    residual qr' is certified the same way.
// 5. The bound's own sum b = fl(fl(fl(fma(e, qr, D)) + qm) + eps) (the
//    device adds one rounding more) lies within 5u (e qr + |D| + qm + eps)
//    of the exact sum; eps is not taken off, so a certified bound is never
//    below b.
// Together: <x, y> <= b + 5u (e qr + |D| + qm + eps) + proj + dot + code
//    + e' qr' - e qr + delta X Y, which is linear in vn and e but for e'.
// Under L2 a bound recovered from a device key vn^2 + qn2 - 2b carries up to
// 4u (vn^2 + qn2 + 2|b|) more. The double arithmetic below rounds at 2^-53,
// far inside these allowances; a relative 1e-12 covers it.
#include "index/certified_bounds.h"

#include <algorithm>
#include <cmath>

namespace quorel_kelvaro {

namespace {

constexpr double kUnit = 0x1p-24;

double rounding_of_depth(double depth) { return depth * kUnit / (1.0 - depth * kUnit); }

// Depth of the length-n kernels (projections, query norms, exact scores).
double kernel_depth(int n) { return std::floor(n / 8.0) + 16.0; }

bool finite_below(double value, double limit) { return std::isfinite(value) && value < limit; }

}  // namespace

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
    // The Frobenius norm bounds the spectral norm; each entry's double sum is
    // within dim * 2^-53 of its magnitude.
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

    const double u = kUnit;
    const double root_s = std::sqrt(static_cast<double>(s));
    const double g_kernel = rounding_of_depth(kernel_depth(d));
    const double g_stage = rounding_of_depth(s + 16.0);
    const double row_eta = tables.unit_rows ? rounding_of_depth(d + 8.0) : 0.0;
    const double query_eta = tables.unit_rows ? rounding_of_depth(kernel_depth(d) + 8.0) : 0.0;
    const double norm_rounding = tables.unit_rows ? 0.0 : rounding_of_depth(d + 8.0);
    const double basis_norm = std::sqrt(1.0 + delta);
    const double query_bound = std::sqrt(qn2_) * (1.0 + norm_rounding);  // Y

    const double kx = basis_norm * (g_kernel * (1.0 + row_eta) + row_eta);
    const double ky = basis_norm * (g_kernel * (1.0 + query_eta) + query_eta);
    const double kp = basis_norm * (1.0 + row_eta) * (1.0 + root_s * g_kernel);
    const double kq = basis_norm * (1.0 + query_eta) * (1.0 + root_s * g_kernel);
    const double code_half = tables.scale != nullptr ? (0.5 + 400.0 * u) * scale_l2 : 0.0;
    const double margin_excess = tables.scale != nullptr ? (772.0 * u + 2.0 * g_stage) : 0.0;
    constexpr double kLargestMargin = 1e-4;

    // Terms per unit of X = vn (1 + rho_n), then per unit of vn.
    const double per_x = kx * l1 + basis_norm * root_s * query_bound * ky  // projections
                         + g_stage * kp * l2                                // stage dot
                         + 5.0 * u * kp * l2 * (1.0 + g_stage)              // |D| in the sum
                         + delta * query_bound;                            // the split
    k1_ = per_x * (1.0 + norm_rounding);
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

bool StageBoundCertificate::codes_may_be_clamped(int32_t i) const {
    if (tables_.scale == nullptr) return false;
    if (tables_.clamped != nullptr) return tables_.clamped[i] != 0;
    const int8_t* codes = tables_.codes + static_cast<int64_t>(i) * tables_.size;
    for (int j = 0; j < tables_.size; ++j)
        if (codes[j] == 127 || codes[j] == -128) return true;
    return false;
}

double StageBoundCertificate::upper_inner_product(int32_t i, float b) const {
    constexpr double kInfinity = std::numeric_limits<double>::infinity();
    if (proves_nothing_ || codes_may_be_clamped(i)) return kInfinity;
    const double vn = tables_.norms[i];
    const double e = tables_.residuals[i];
    const double bound = b;
    if (!std::isfinite(bound) || !finite_below(vn, 1e18)) return kInfinity;
    const double certified_residual = std::sqrt(e * e * (1.0 + 4.0 * kUnit) + c_ * vn * vn);
    double allowance = k0_ + k1_ * vn + (k2_ - qr_) * e + certified_residual * query_residual_;
    if (tables_.from_distance_keys)
        allowance += 4.0 * kUnit * (vn * vn + qn2_ + 2.0 * std::fabs(bound));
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
      // a division; the squared distance rounds each difference and its sum.
      score_rounding_(form == Form::L2 ? rounding_of_depth(kernel_depth(dim)) + 3.0 * kUnit
                                       : 2.0 * rounding_of_depth(kernel_depth(dim)) + 6.0 * kUnit) {}

double ExactScoreBound::of(int32_t i, double upper) const {
    if (!std::isfinite(upper)) return useless();
    switch (form_) {
        case Form::L2: {
            // ||x||^2 >= vn^2 (1 - rho_n) and ||y||^2 >= qn2 (1 - rho_n); the
            // computed sum of squares of differences is at least (1 - g) of
            // the exact one.
            const double vn = norms_[i];
            const double distance = (vn * vn + qn2_) * (1.0 - norm_rounding_) - 2.0 * upper;
            const double lower = distance >= 0 ? distance * (1.0 - score_rounding_)
                                               : distance * (1.0 + score_rounding_);
            return lower - 1e-12 * std::fabs(lower);
        }
        case Form::UNIT_COSINE: {
            // exact_score gives 0 where the product of the norms is at most
            // 1e-10; a float row of squared norm at most 1e-10 was left
            // unscaled though its norm counts as 1, so its bound proves nothing.
            const double raw = raw_norms_[i];
            if (raw > 0.0 && raw <= 1.1e-5) return useless();
            const double product = raw * query_norm_;
            if (!(product < 1e18)) return useless();
            const double cosine = upper + score_rounding_;
            return product <= 2e-10 ? std::max(0.0, cosine) : cosine;
        }
        case Form::SCALED_COSINE: {
            // The bound is on the inner product of the rows as given, whose
            // norms are vn and qn up to rho_n.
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

ExclusionRule::ExclusionRule(const StageBoundCertificate& stage1, const ExactScoreBound& score,
                             float threshold, float qn2, const float* norms)
    : stage1_(stage1), score_(score), threshold_(threshold), qn2_(qn2), norms_(norms) {}

bool ExclusionRule::excludes(int32_t i, float b) const {
    if (stage1_.proves_nothing() || !std::isfinite(threshold_)) return false;
    return score_.strictly_worse(score_.of(i, stage1_.upper_inner_product(i, b)), threshold_);
}

float ExclusionRule::l2_lower_bound(int32_t i, float b) const {
    return std::fma(-b, 2.0f, std::fma(norms_[i], norms_[i], qn2_));
}

float ExclusionRule::gap(int32_t i, float b) const {
    switch (score_.form()) {
        case ExactScoreBound::Form::L2:
            return l2_lower_bound(i, b) - threshold_;
        case ExactScoreBound::Form::SCALED_COSINE:
            return threshold_ - b / (norms_[i] * std::sqrt(qn2_));
        case ExactScoreBound::Form::UNIT_COSINE:
            break;
    }
    return threshold_ - b;
}

}  // namespace quorel_kelvaro
