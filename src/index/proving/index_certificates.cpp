// What the stage bounds of this index prove for a prepared query: the one
// place that decides whether a stage bound of a document is a bound, used by
// the exclusion pass, the commitment and audited searches and the early exit.
#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "common/thread_count.h"
#include "common/thread_share.h"
#include "index/proving/certified_bounds.h"
#include "index/proving/exclusion_rule.h"
#include "index/kelvaro_l2.h"

namespace quorel_kelvaro {

namespace {

// The smallest magnitude other than 0 that the product of a basis value and
// a row or query value may have (docs/certified_bounds.md, step 2.3).
constexpr double kSmallestCertifiedProduct =
    static_cast<double>(kSmallestCertifiedMagnitude) * kSmallestCertifiedMagnitude;

// The norm from which a document proves nothing (docs/certified_bounds.md,
// step 12.5).
constexpr float kLargestCertifiedNorm = 1e18f;

bool in_range(float smallest) { return smallest >= kSmallestCertifiedMagnitude; }

bool products_in_range(float smallest_basis_value, float smallest_row_value) {
    return static_cast<double>(smallest_basis_value) * smallest_row_value >= kSmallestCertifiedProduct;
}

}  // namespace

// The range of docs/certified_bounds.md, step 2.8, per stage and document.
// Byte rows need no look: their values are integers, and scaled to unit
// length no smaller than 1 / (255 sqrt(dim)). The per-document tables are
// looked at a document at a time, in contiguous shares over the threads:
// each document's verdict is its own, so any thread count finds the same.
void KelvaroL2::measure_table_magnitudes() {
    const int64_t n = std::max(n_, 0);
    const int d = cfg_.dim;
    const int64_t s1 = std::max(cfg_.stage1_dim, 0);
    const int64_t s2 = std::max(cfg_.stage2_dim, 0);
    constexpr float kNone = std::numeric_limits<float>::infinity();
    auto table = [](const float* values, int64_t count) {
        return values != nullptr ? smallest_nonzero_magnitude(values, count) : kNone;
    };
    auto row = [&](const float* values, int64_t i, int64_t width) {
        return values != nullptr ? table(values + i * width, width) : kNone;
    };
    const bool scan_corpus = corpus_f32_ != nullptr && cfg_.quant == QuantMode::NONE;
    const bool normalise = scales_to_unit_length();
    stage_range_[0] = {in_range(table(scale1_, s1)), table(P1_, s1 * d)};
    stage_range_[1] = {in_range(table(scale2_, s2)), table(P2_, s2 * d)};
    // A byte row's smallest value other than 0, a little below it once scaled.
    const float byte_row_value =
        normalise ? static_cast<float>(1.0 / (256.0 * std::sqrt(static_cast<double>(std::max(d, 1)))))
                  : 1.0f;

    // A norm at or above kLargestCertifiedNorm proves nothing, and its row's
    // exact score may have overflowed (docs/certified_bounds.md, step 12.5).
    auto norm_too_large = [&](int64_t i) {
        return (vn_eff_ != nullptr && !(vn_eff_[i] < kLargestCertifiedNorm)) ||
               (raw_norm_ != nullptr && !(raw_norm_[i] < kLargestCertifiedNorm));
    };
    // Bit 1 of a document's verdict: stage 1 proves nothing about it; bit 2:
    // stage 2 does not.
    auto verdict = [&](int64_t i) {
        if (norm_too_large(i)) return static_cast<uint8_t>(3);
        float shared = row(vn_eff_, i, 1);
        float projected = byte_row_value;  // the row the bases meet
        if (scan_corpus) {
            const float values = table(corpus_f32_ + i * d, d);
            shared = std::min(shared, values);
            projected = values;
            // The unit row, a little below its rounded value.
            if (normalise && raw_norm_ != nullptr && raw_norm_[i] > 0.0f && std::isfinite(values)) {
                projected = static_cast<float>(values / static_cast<double>(raw_norm_[i]) * (1.0 - 0x1p-20));
                shared = std::min(shared, projected);
            }
        }
        const float stage1 = std::min({shared, row(pr1_f_, i, s1), row(e1_, i, 1)});
        const float stage2 = std::min({shared, row(pr2_f_, i, s2), row(e2_, i, 1)});
        const bool first_out =
            !in_range(stage1) || !products_in_range(stage_range_[0].smallest_basis_value, projected);
        const bool second_out =
            !in_range(stage2) || !products_in_range(stage_range_[1].smallest_basis_value, projected);
        return static_cast<uint8_t>((first_out ? 1 : 0) | (second_out ? 2 : 0));
    };
    std::vector<uint8_t> verdicts(static_cast<size_t>(n));
    const int threads = parallel_threads();
    std::vector<uint8_t> any_of_part(static_cast<size_t>(threads), 0);
    const int64_t values_per_document = s1 + s2 + 3 + (scan_corpus ? d : 0);
    const int parts = kernels::run_shares(
        n, threads > 1 && kernels::worth_threads(n * values_per_document), threads,
        [&](int part, kernels::Share share) {
            uint8_t any = 0;
            for (int64_t i = share.begin; i < share.end; ++i)
                any |= verdicts[static_cast<size_t>(i)] = verdict(i);
            any_of_part[static_cast<size_t>(part)] = any;
        });
    uint8_t any = 0;
    for (int part = 0; part < parts; ++part) any |= any_of_part[static_cast<size_t>(part)];
    for (int stage = 0; stage < 2; ++stage) {
        const uint8_t bit = static_cast<uint8_t>(1 << stage);
        std::vector<uint8_t>& out = documents_out_of_range_[stage];
        out.clear();
        if ((any & bit) == 0) continue;
        out.resize(static_cast<size_t>(n));
        for (int64_t i = 0; i < n; ++i)
            out[static_cast<size_t>(i)] = (verdicts[static_cast<size_t>(i)] & bit) != 0;
    }
    tables_measured_ = true;
}

// Step 2.8 of docs/certified_bounds.md, for the query and one stage.
bool KelvaroL2::query_out_of_range(const StageQuery& query, int stage) const {
    const bool first = stage == 1;
    const std::vector<float>& projection = first ? query.pq1 : query.pq2;
    const float prepared =
        smallest_nonzero_magnitude(query.prepared.data(), static_cast<int64_t>(query.prepared.size()));
    const float singles[] = {first ? query.qr1 : query.qr2, first ? query.qm1 : query.qm2};
    const float smallest =
        std::min({query.smallest_magnitude, prepared, smallest_nonzero_magnitude(singles, 2),
                  smallest_nonzero_magnitude(projection.data(), static_cast<int64_t>(projection.size()))});
    const StageRange& range = stage_range_[first ? 0 : 1];
    return !tables_measured_ || !range.scales_in_range || !in_range(smallest) ||
           !products_in_range(range.smallest_basis_value, prepared);
}

StageBoundCertificate KelvaroL2::stage_certificate(const StageQuery& query, int stage) const {
    const bool first = stage == 1;
    const int32_t s = first ? cfg_.stage1_dim : cfg_.stage2_dim;
    const bool is_l2 = cfg_.metric == Metric::L2;
    const bool normalise = scales_to_unit_length();
    // A query too small to be scaled is not a unit query, which is what the
    // bounds of unit rows assume; a supplied norm other than the computed one
    // leaves the query's norm unknown.
    const bool query_not_unit = normalise && !query.scaled_to_unit;
    const bool norm_unknown = !query.norm_as_computed;
    const bool reads_codes = bounds_read_codes();
    // The stage-1 codes carry a flag per document for clamping; without the
    // flags (they are kept only in memory) stage 1 proves nothing.
    const bool stage1_codes_flagged =
        stage1_codes_clamped_.size() == static_cast<size_t>(std::max(n_, 0));
    if (!built_ || query_not_unit || norm_unknown || query_out_of_range(query, stage) ||
        (first && reads_codes && !stage1_codes_flagged) || (!first && s < 1))
        return StageBoundCertificate();

    StageTables tables;
    tables.dim = cfg_.dim;
    tables.size = s;
    tables.basis_deviation = first ? stage1_basis_deviation_ : stage2_basis_deviation_;
    tables.residuals = first ? e1_ : e2_;
    const std::vector<uint8_t>& out_of_range = documents_out_of_range_[first ? 0 : 1];
    tables.out_of_range = out_of_range.empty() ? nullptr : out_of_range.data();
    tables.norms = vn_eff_;
    if (reads_codes) {
        tables.scale = first ? scale1_ : scale2_;
        tables.codes = first ? pr1_q8_ : pr2_q8_;
        tables.clamped = first ? stage1_codes_clamped_.data() : nullptr;
    }
    tables.unit_rows = normalise;
    // Stage 1 may come back from the device's L2 keys (step 10).
    tables.from_distance_keys = first && is_l2;

    StageQueryValues values;
    values.projection = first ? query.pq1.data() : query.pq2.data();
    values.residual = first ? query.qr1 : query.qr2;
    values.margin = first ? query.qm1 : query.qm2;
    values.squared_norm = query.qn2;
    return StageBoundCertificate(tables, values);
}

ExactScoreBound KelvaroL2::exact_score_bound(const StageQuery& query) const {
    using Form = ExactScoreBound::Form;
    const bool normalise = scales_to_unit_length();
    const Form form = cfg_.metric == Metric::L2 ? Form::L2
                      : normalise               ? Form::UNIT_COSINE
                                                : Form::SCALED_COSINE;
    return ExactScoreBound(form, cfg_.dim, vn_eff_, raw_norm_, query.query_norm, query.qn2);
}

// A threshold taken from a document out of range (step 2.8 of
// docs/certified_bounds.md), or whose own score left the range of its
// rounding, may lie on either side of the true score, so it proves nothing.
ExclusionRule KelvaroL2::exclusion_rule(const StageQuery& query, float threshold, int32_t threshold_document,
                                        const float* q) const {
    const std::vector<uint8_t>& out_of_range = documents_out_of_range_[0];
    const bool threshold_covered =
        (out_of_range.empty() || out_of_range[static_cast<size_t>(threshold_document)] == 0) &&
        exact_score_covered(threshold_document, q);
    if (!threshold_covered) return ExclusionRule();
    return ExclusionRule(stage_certificate(query, 1), exact_score_bound(query), threshold,
                         query.qn2, vn_eff_, built_ && stage1_facts().non_negative);
}

}  // namespace quorel_kelvaro
