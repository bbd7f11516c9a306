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

// The range of docs/certified_bounds.md, step 2.8. Byte rows need no look:
// their values are integers, and scaled to unit length no smaller than
// 1 / (255 sqrt(dim)). The per-document tables are looked at a document at a
// time, in contiguous shares over the threads: a smallest value does not
// depend on the order it is taken in, so any thread count finds the same.
void KelvaroL2::measure_table_magnitudes() {
    const int64_t n = std::max(n_, 0);
    const int d = cfg_.dim;
    const int64_t s1 = std::max(cfg_.stage1_dim, 0);
    const int64_t s2 = std::max(cfg_.stage2_dim, 0);
    auto table = [](const float* values, int64_t count) {
        return values != nullptr ? smallest_nonzero_magnitude(values, count)
                                 : std::numeric_limits<float>::infinity();
    };
    auto row = [&](const float* values, int64_t i, int64_t width) {
        return values != nullptr ? table(values + i * width, width)
                                 : std::numeric_limits<float>::infinity();
    };
    const bool scan_corpus = corpus_f32_ != nullptr && cfg_.quant == QuantMode::NONE;
    const bool normalise = scales_to_unit_length();
    auto document = [&](int64_t i) {
        float smallest = std::min({row(pr1_f_, i, s1), row(pr2_f_, i, s2), row(e1_, i, 1),
                                   row(e2_, i, 1), row(vn_eff_, i, 1)});
        if (scan_corpus) {
            const float values = table(corpus_f32_ + i * d, d);
            smallest = std::min(smallest, values);
            // The unit row, a little below its rounded value.
            if (normalise && raw_norm_ != nullptr && raw_norm_[i] > 0.0f && std::isfinite(values))
                smallest = std::min(smallest, static_cast<float>(values / static_cast<double>(raw_norm_[i]) *
                                                                 (1.0 - 0x1p-20)));
        }
        return smallest;
    };
    const int threads = parallel_threads();
    std::vector<float> smallest_of_part(static_cast<size_t>(threads),
                                        std::numeric_limits<float>::infinity());
    const int64_t values_per_document = s1 + s2 + 3 + (scan_corpus ? d : 0);
    const int parts = kernels::run_shares(
        n, threads > 1 && kernels::worth_threads(n * values_per_document), threads,
        [&](int part, kernels::Share share) {
            float smallest = std::numeric_limits<float>::infinity();
            for (int64_t i = share.begin; i < share.end; ++i) smallest = std::min(smallest, document(i));
            smallest_of_part[static_cast<size_t>(part)] = smallest;
        });
    smallest_table_magnitude_ =
        std::min({table(P1_, s1 * d), table(P2_, s2 * d), table(scale1_, s1), table(scale2_, s2),
                  *std::min_element(smallest_of_part.begin(), smallest_of_part.begin() + parts)});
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
    if (!built_ || query_not_unit || norm_unknown || query_reaches_underflow(query) ||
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

// A threshold whose own score left the range of its rounding may lie on
// either side of the true score, so it proves nothing.
ExclusionRule KelvaroL2::exclusion_rule(const StageQuery& query, float threshold,
                                        bool threshold_covered) const {
    return ExclusionRule(threshold_covered ? stage_certificate(query, 1) : StageBoundCertificate(),
                         exact_score_bound(query), threshold, query.qn2, vn_eff_,
                         built_ && stage1_facts().non_negative);
}

}  // namespace quorel_kelvaro
