// Result records of the searches of a KelvaroL2 index.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quorel_kelvaro {

// One staged or exact search. Every search starts from this initial state:
// numbers 0, lists empty, recall_guarantee "pool_only".
struct SearchResult {
    std::vector<int32_t> indices;
    int32_t k1 = 0;
    int32_t k2 = 0;
    int32_t k3 = 0;
    double latency_ms = 0.0;
    int64_t bound_pairs = 0;
    int64_t bound_violations = 0;
    double modulation_gain = 0.0;
    int64_t pruned_by_bound = 0;
    int64_t pruned_by_prefilter = 0;
    int64_t exact_evals = 0;
    double audit_threshold = 0.0;
    std::vector<int64_t> audit_ids;
    std::vector<float> audit_ubs;
    std::vector<float> audit_l2_lbs;
    std::vector<float> audit_residuals;
    std::string recall_guarantee = "pool_only";
};

// One excluded document sampled by the commitment search.
struct AuditSample {
    int64_t doc_id = 0;
    float upper_bound = 0.0f;
    bool excluded = true;
};

struct CommitmentResult {
    int64_t total_excluded_count = 0;
    float global_threshold = 0.0f;
    std::vector<AuditSample> sampled_records;
    std::vector<int32_t> indices;
    int64_t bound_pairs = 0;
    int64_t bound_violations = 0;
    double latency_ms = 0.0;
    std::string recall_guarantee = "pool_only";
};

// One audited document: excluded by the stage-1 bound, or returned.
struct AuditRecord {
    int64_t doc_id = 0;
    double true_cosine = 0.0;
    double projected_cosine = 0.0;
    double residual_norm = 0.0;
    double upper_bound = 0.0;
    double threshold = 0.0;
    bool excluded = false;
    std::string stage;
};

struct AuditedSearchResult {
    SearchResult search_result;
    std::vector<AuditRecord> audit;
    int64_t audit_candidates = 0;
    int64_t audit_excluded = 0;
};

}  // namespace quorel_kelvaro
