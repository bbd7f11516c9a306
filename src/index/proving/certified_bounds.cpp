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
#include <utility>
#include <vector>

#include "common/gram_dots.h"
#include "common/interruption.h"
#include "common/thread_share.h"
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

namespace {

// Up to this many basis rows the deviation also takes the bound of step
// 1.4.5, whose cost grows as the cube of the rows; the index projects with
// far fewer.
constexpr int64_t kSquaredBoundLargestRows = 512;

// The Gram matrix G of count basis rows in double, full and symmetric, by
// the kernels of common/gram_dots.h (every entry the same bits whichever
// thread computes it and whichever rows it is grouped with). The
// lower triangle is cut into tiles of two blocks of rows small enough to stay
// in a core's cache while one is read against the other; the tiles go over
// the threads, which poll the watch between tiles. False when the watch
// asked to stop.
bool gram_matrix(const float* rows, int64_t count, int64_t dim, InterruptWatch* watch,
                 std::vector<double>& gram) {
    gram.assign(static_cast<size_t>(count * count), 0.0);
    constexpr int64_t kBlockFloats = int64_t{1} << 16;  // 256 KiB of rows
    const int64_t block = std::max<int64_t>(4, kBlockFloats / std::max<int64_t>(dim, 1) / 4 * 4);
    const int64_t blocks = (count + block - 1) / block;
    std::vector<std::pair<int64_t, int64_t>> tiles;
    for (int64_t a = 0; a < blocks; ++a)
        for (int64_t b = 0; b <= a; ++b) tiles.emplace_back(a, b);
    const bool parallel = kernels::worth_threads(count * count / 2 * dim);
#pragma omp parallel for schedule(dynamic) if (parallel)
    for (size_t t = 0; t < tiles.size(); ++t) {
        if (watch != nullptr && watch->stop_requested()) continue;
        const int64_t a_end = std::min(count, (tiles[t].first + 1) * block);
        const int64_t b_begin = tiles[t].second * block;
        const int64_t b_end = std::min(count, b_begin + block);
        // Entries b <= a of row a from b_begin up to (not including) from.
        auto finish_row = [&](int64_t a, int64_t from) {
            const float* row_a = rows + a * dim;
            double* line = gram.data() + a * count;
            const int64_t last = std::min(b_end, a + 1);
            int64_t b = from;
            for (; b + 4 <= last; b += 4) {
                const float* const others[4] = {rows + b * dim, rows + (b + 1) * dim,
                                                rows + (b + 2) * dim, rows + (b + 3) * dim};
                kernels::gram_dots4(row_a, others, dim, line + b);
            }
            for (; b < last; ++b) line[b] = kernels::gram_dot_reference(row_a, rows + b * dim, dim);
        };
        int64_t a = tiles[t].first * block;
        // Two rows at a time against the groups of four that both reach.
        for (; a + 2 <= a_end; a += 2) {
            const float* const pair[2] = {rows + a * dim, rows + (a + 1) * dim};
            const int64_t shared_end = std::min(b_end, a + 1);
            int64_t b = b_begin;
            for (; b + 4 <= shared_end; b += 4) {
                const float* const others[4] = {rows + b * dim, rows + (b + 1) * dim,
                                                rows + (b + 2) * dim, rows + (b + 3) * dim};
                double out[2][4];
                kernels::gram_dots2x4(pair, others, dim, out);
                std::copy(out[0], out[0] + 4, gram.data() + a * count + b);
                std::copy(out[1], out[1] + 4, gram.data() + (a + 1) * count + b);
            }
            finish_row(a, b);
            finish_row(a + 1, b);
        }
        for (; a < a_end; ++a) finish_row(a, b_begin);
    }
    if (watch != nullptr && watch->stop_requested()) return false;
    // The upper triangle, a tile at a time.
    constexpr int64_t kMirrorTile = 64;
    for (int64_t a0 = 0; a0 < count; a0 += kMirrorTile)
        for (int64_t b0 = 0; b0 <= a0; b0 += kMirrorTile)
            for (int64_t a = a0; a < std::min(count, a0 + kMirrorTile); ++a)
                for (int64_t b = b0; b < std::min(a, b0 + kMirrorTile); ++b)
                    gram[b * count + a] = gram[a * count + b];
    return true;
}

// y = E x for the symmetric s x s matrix E, each entry summed in four lanes
// of every fourth column, then the lanes and the last columns in order. It
// runs on the calling thread: a product costs s^2, far less than the Gram
// matrix, and too little to wait for threads on a busy machine, step after
// step.
void symmetric_product(const std::vector<double>& e, int64_t s, const std::vector<double>& x,
                       std::vector<double>& y) {
    for (int64_t a = 0; a < s; ++a) {
        const double* line = e.data() + a * s;
        double lane0 = 0.0, lane1 = 0.0, lane2 = 0.0, lane3 = 0.0;
        int64_t b = 0;
        for (; b + 4 <= s; b += 4) {
            lane0 += line[b] * x[b];
            lane1 += line[b + 1] * x[b + 1];
            lane2 += line[b + 2] * x[b + 2];
            lane3 += line[b + 3] * x[b + 3];
        }
        double sum = (lane0 + lane1) + (lane2 + lane3);
        for (; b < s; ++b) sum += line[b] * x[b];
        y[a] = sum;
    }
}

double sum_of_squares(const std::vector<double>& x) {
    double sum = 0.0;
    for (double value : x) sum += value * value;
    return sum;
}

// The spectral norm of [[alpha, r], [r, c]] for alpha, r, c >= 0.
double norm_of_two_by_two(double alpha, double r, double c) {
    const double half_gap = (alpha - c) / 2.0;
    return (alpha + c) / 2.0 + std::sqrt(half_gap * half_gap + r * r);
}

// Step 1.4.4 of docs/certified_bounds.md: a unit vector v from power steps
// splits E along v and its complement; with alpha = v'Ev, r = ||Ev - alpha v||
// and c the Frobenius norm of the rest, ||E|| <= || [[|alpha|, r], [r, c]] ||.
// frobenius_squared bounds ||E||_F^2 from above; every computed value is
// widened by eta, far beyond its rounding.
double deflated_bound(const std::vector<double>& e, int64_t s, const std::vector<double>& row_squares,
                      double frobenius_squared) {
    const int64_t start = std::max_element(row_squares.begin(), row_squares.end()) - row_squares.begin();
    std::vector<double> v(e.begin() + start * s, e.begin() + (start + 1) * s), y(static_cast<size_t>(s));
    constexpr int kPowerSteps = 24;
    for (int step = 0; step <= kPowerSteps; ++step) {
        const double norm = std::sqrt(sum_of_squares(v));
        if (!(norm > 0.0) || !std::isfinite(norm)) return std::numeric_limits<double>::infinity();
        for (double& value : v) value /= norm;
        if (step == kPowerSteps) break;
        symmetric_product(e, s, v, y);
        v.swap(y);
    }
    symmetric_product(e, s, v, y);
    double alpha = 0.0;
    for (int64_t a = 0; a < s; ++a) alpha += v[a] * y[a];
    double r_squared = 0.0;
    for (int64_t a = 0; a < s; ++a) {
        const double w = y[a] - alpha * v[a];
        r_squared += w * w;
    }
    const double eta = 32.0 * (static_cast<double>(s) + 8.0) * 0x1p-53;
    const double t = std::sqrt(frobenius_squared);
    const double alpha_above = std::fabs(alpha) + eta * t;
    const double alpha_below = std::max(0.0, std::fabs(alpha) - eta * t);
    const double r_above = std::sqrt(r_squared + eta * t * t);
    const double r_squared_below = std::max(0.0, r_squared - eta * t * t);
    const double c_squared =
        frobenius_squared - alpha_below * alpha_below - 2.0 * r_squared_below + eta * t * t;
    const double c_above = std::sqrt(std::max(0.0, c_squared));
    return norm_of_two_by_two(alpha_above, r_above, c_above) * (1.0 + 8.0 * 0x1p-53);
}

// Step 1.4.5: ||E||^2 = ||E^2|| <= ||E^2||_F, E^2 formed in double, its
// rounding within g(s + 2) ||E||_F^2 in Frobenius norm. Worth its s^3 cost
// only for the stage dimensions the index projects with.
double squared_bound(const std::vector<double>& e, int64_t s, double frobenius_squared) {
    std::vector<double> row_sums(static_cast<size_t>(s), 0.0);
#pragma omp parallel for schedule(dynamic) if (kernels::worth_threads(s * s * s / 2))
    for (int64_t a = 0; a < s; ++a) {
        const double* line_a = e.data() + a * s;
        double sum = 0.0;
        for (int64_t b = 0; b <= a; ++b) {
            const double* line_b = e.data() + b * s;
            double entry = 0.0;
            for (int64_t k = 0; k < s; ++k) entry += line_a[k] * line_b[k];
            sum += (a == b ? 1.0 : 2.0) * entry * entry;
        }
        row_sums[static_cast<size_t>(a)] = sum;
    }
    double total = 0.0;
    for (double value : row_sums) total += value;
    const double margin = (2.0 * static_cast<double>(s) + 64.0) * 0x1p-53;
    const double rounding = (static_cast<double>(s) + 2.0) * 0x1p-53 * 1.01 * frobenius_squared;
    return std::sqrt(std::sqrt(total) * (1.0 + margin) + rounding) * (1.0 + 4.0 * 0x1p-53);
}

}  // namespace

double basis_gram_deviation(const float* rows, int count, int dim, InterruptWatch* watch) {
    constexpr double kInfinity = std::numeric_limits<double>::infinity();
    if (count <= 0) return 0.0;
    // More rows than dimensions leave G singular, a deviation of at least 1
    // (step 1.4.6); not worth measuring.
    if (count > dim) return kInfinity;
    const int64_t s = count;
    std::vector<double> e;
    if (!gram_matrix(rows, s, dim, watch, e)) throw Interrupted();
    for (double value : e)
        if (!std::isfinite(value)) return kInfinity;

    // Steps 1.4.1 to 1.4.3 of docs/certified_bounds.md: E = G - I as
    // computed, the bound on its distance from the exact Gram matrix less I,
    // and the Frobenius and Gershgorin bounds; then steps 1.4.4 and 1.4.5,
    // and the widening of step 1.4.2.
    const double u = 0x1p-53;
    const double margin = (2.0 * static_cast<double>(s) + 64.0) * u;
    double trace = 0.0;
    for (int64_t a = 0; a < s; ++a) {
        trace += e[a * s + a];
        e[a * s + a] -= 1.0;
    }
    const double depth = dim + 2.0;
    const double entry_rounding = depth * u / (1.0 - depth * u);
    const double gram_rounding = entry_rounding / (1.0 - entry_rounding) * trace * (1.0 + margin);
    std::vector<double> row_squares(static_cast<size_t>(s));
    double frobenius_squared = 0.0, gershgorin = 0.0;
    for (int64_t a = 0; a < s; ++a) {
        double squares = 0.0, magnitudes = 0.0;
        for (int64_t b = 0; b < s; ++b) {
            squares += e[a * s + b] * e[a * s + b];
            magnitudes += std::fabs(e[a * s + b]);
        }
        row_squares[static_cast<size_t>(a)] = squares;
        frobenius_squared += squares;
        gershgorin = std::max(gershgorin, magnitudes);
    }
    frobenius_squared *= 1.0 + margin;
    double bound = std::min(std::sqrt(frobenius_squared) * (1.0 + 2.0 * u), gershgorin * (1.0 + margin));
    if (frobenius_squared > 0.0) {
        bound = std::min(bound, deflated_bound(e, s, row_squares, frobenius_squared));
        if (s <= kSquaredBoundLargestRows) bound = std::min(bound, squared_bound(e, s, frobenius_squared));
    }
    const double deviation = bound * (1.0 + 4.0 * u) + gram_rounding;
    return std::isfinite(deviation) ? deviation : kInfinity;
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
    proves_nothing_ = tables.residuals == nullptr || tables.norms == nullptr || !std::isfinite(delta) ||
                      !finite_below(qn2_, 1e36) ||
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
    if (proves_nothing_ || out_of_range(i) || codes_may_be_clamped(i)) return kInfinity;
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
