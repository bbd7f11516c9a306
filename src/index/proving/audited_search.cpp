// Audited search: the staged answer explained document by document — one
// record per excluded document (up to a cap) and one per returned document,
// each with its exact score.
#include <algorithm>

#include "index/kelvaro_l2.h"
#include "common/wall_clock.h"

namespace quorel_kelvaro {

AuditedSearchResult KelvaroL2::search_audited(const Reading& reading, const float* q,
                                              int64_t max_records) const {
    AuditedSearchResult result;
    if (!built_) return result;

    const int64_t start_ns = wall_clock_ns();
    // The staged search prepares the query as given itself.
    result.search_result = search(reading, q);
    std::vector<float> scaled_query;
    q = query_in_range(q, scaled_query);
    const SearchResult& staged = result.search_result;
    result.audit_candidates = n_;
    result.audit_excluded = staged.excluded ? staged.excluded->count() : 0;

    const int64_t cap = max_records > 0 ? max_records : 0;
    const int64_t excluded_records = std::min(cap, result.audit_excluded);
    result.audit.reserve(staged.indices.size() + static_cast<size_t>(excluded_records));

    // The float bound keeps a margin beyond the projected part and the
    // residual term; it is taken off so that the projected part stands alone.
    const double float_margin = cfg_.quant == QuantMode::NONE ? 1e-4 : 0.0;
    for (int64_t i = 0; i < excluded_records; ++i) {
        AuditRecord record;
        record.doc_id = staged.audit_ids()[i];
        const double ub = staged.audit_ubs()[i];
        const double residual = staged.audit_residuals()[i];
        record.projected_cosine = ub - residual - float_margin;
        record.residual_norm = residual;
        record.upper_bound = ub;
        record.true_cosine = exact_score(static_cast<int>(record.doc_id), q);
        record.threshold = staged.audit_threshold;
        record.excluded = true;
        record.stage = "stage1";
        result.audit.push_back(std::move(record));
    }
    for (const int32_t id : staged.indices) {
        AuditRecord record;
        record.doc_id = id;
        record.true_cosine = exact_score(id, q);
        record.threshold = staged.audit_threshold;
        record.excluded = false;
        record.stage = "in_topk";
        result.audit.push_back(std::move(record));
    }

    result.search_result.latency_ms = milliseconds_since(start_ns);
    return result;
}

}  // namespace quorel_kelvaro
