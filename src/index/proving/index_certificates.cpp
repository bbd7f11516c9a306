// What the stage bounds of this index prove for a prepared query: the one
// place that decides whether a stage bound of a document is a bound, used by
// the exclusion pass, the commitment and audited searches and the early exit.
#include <algorithm>
#include <cmath>

#include "index/proving/certified_bounds.h"
#include "index/proving/exclusion_rule.h"
#include "index/kelvaro_l2.h"

namespace quorel_kelvaro {

// The range of docs/certified_bounds.md, step 2.8. Byte rows need no look:
// their values are integers, and scaled to unit length no smaller than
// 1 / (255 sqrt(dim)).
void KelvaroL2::measure_table_magnitudes() {
    const int64_t n = std::max(n_, 0);
    const int d = cfg_.dim;
    auto table = [](const float* values, int64_t count) {
        return values != nullptr ? smallest_nonzero_magnitude(values, count)
                                 : std::numeric_limits<float>::infinity();
    };
    const int64_t s1 = std::max(cfg_.stage1_dim, 0);
    const int64_t s2 = std::max(cfg_.stage2_dim, 0);
    float smallest = std::min({table(P1_, s1 * d), table(P2_, s2 * d), table(pr1_f_, n * s1),
                               table(pr2_f_, n * s2), table(scale1_, s1), table(scale2_, s2),
                               table(e1_, n), table(e2_, n), table(vn_eff_, n)});
    if (corpus_f32_ != nullptr && cfg_.quant == QuantMode::NONE) {
        const bool normalise = scales_to_unit_length();
        for (int64_t i = 0; i < n; ++i) {
            const float row = smallest_nonzero_magnitude(corpus_f32_ + i * d, d);
            smallest = std::min(smallest, row);
            // The unit row, a little below its rounded value.
            if (normalise && raw_norm_ != nullptr && raw_norm_[i] > 0.0f && std::isfinite(row))
                smallest = std::min(smallest, static_cast<float>(row / static_cast<double>(raw_norm_[i]) *
                                                                 (1.0 - 0x1p-20)));
        }
    }
    smallest_table_magnitude_ = smallest;
}

// Step 2.8 of docs/certified_bounds.md, for the query and the tables.
bool KelvaroL2::query_reaches_underflow(const StageQuery& query) const {
    float smallest = std::min(query.smallest_magnitude,
                              smallest_nonzero_magnitude(query.prepared.data(),
                                                         static_cast<int64_t>(query.prepared.size())));
    const float singles[] = {query.qr1, query.qr2, query.qm1, query.qm2};
    smallest = std::min({smallest, smallest_nonzero_magnitude(singles, 4),
                         smallest_nonzero_magnitude(query.pq1.data(), static_cast<int64_t>(query.pq1.size())),
                         smallest_nonzero_magnitude(query.pq2.data(), static_cast<int64_t>(query.pq2.size()))});
    return !(smallest >= kSmallestCertifiedMagnitude) ||
           !(smallest_table_magnitude_ >= kSmallestCertifiedMagnitude);
}

StageBoundCertificate KelvaroL2::stage_certificate(const StageQuery& query, int stage) const {
    const bool first = stage == 1;
    const int32_t s = first ? cfg_.stage1_dim : cfg_.stage2_dim;
    const bool is_l2 = cfg_.metric == Metric::L2;
    const bool normalise = scales_to_unit_length();
    // A float index built from float rows bounds distances to those rows,
    // while the squared distance reads their 8-bit encoding.
    const bool bounds_other_rows =
        is_l2 && cfg_.quant == QuantMode::NONE && corpus_ != nullptr && corpus_ == corpus_u8_;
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
    if (!built_ || bounds_other_rows || query_not_unit || norm_unknown || query_reaches_underflow(query) ||
        (first && reads_codes && !stage1_codes_flagged) || (!first && s < 1))
        return StageBoundCertificate();

    StageTables tables;
    tables.dim = cfg_.dim;
    tables.size = s;
    tables.basis_deviation = first ? stage1_basis_deviation_ : stage2_basis_deviation_;
    tables.residuals = first ? e1_ : e2_;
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

ExclusionRule KelvaroL2::exclusion_rule(const StageQuery& query, float threshold) const {
    return ExclusionRule(stage_certificate(query, 1), exact_score_bound(query), threshold,
                         query.qn2, vn_eff_, built_ && stage1_facts().non_negative);
}

}  // namespace quorel_kelvaro
