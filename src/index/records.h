// Result records of the searches of a KelvaroL2 index.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace quorel_kelvaro {

// The documents that the exclusion pass of one staged search listed, held in
// the form the pass finds them: a bit per document, and per listed document,
// in ascending id order, its stage-1 bound, its residual term and (L2 only)
// its lower bound. The lists of SearchResult are made from them on their
// first read, so a search whose lists are never read neither zero-fills nor
// writes them. Written by the pass of one search, then only read, by any
// thread.
class ExcludedDocuments {
public:
    // Room for `words` words of bits, at least one bit per document; l2:
    // whether the lists carry the L2 lower bounds.
    ExcludedDocuments(int64_t words, int32_t documents, bool l2);
    ExcludedDocuments(const ExcludedDocuments&) = delete;
    ExcludedDocuments& operator=(const ExcludedDocuments&) = delete;

    // While the pass runs: bit i % 64 of bits()[i / 64] is set for every
    // listed document i (and no bit at or past `documents`); once the count
    // is known, set_count gives each list its room, and value r of each list
    // belongs to the r-th listed document.
    uint64_t* bits() { return bits_.get(); }
    void set_count(int64_t count);
    float* bounds() { return values_.get(); }
    float* residuals() { return values_.get() + count_; }
    // Null without the L2 lower bounds.
    float* lower_bounds() { return l2_ ? values_.get() + 2 * count_ : nullptr; }

    int64_t count() const { return count_; }
    // The lists, made on first read: the ids of the listed documents, their
    // bounds, their residual terms, their L2 lower bounds (empty without).
    const std::vector<int64_t>& ids() const;
    const std::vector<float>& ubs() const;
    const std::vector<float>& residual_terms() const;
    const std::vector<float>& l2_lower_bounds() const;

private:
    int32_t documents_ = 0;
    bool l2_ = false;
    int64_t count_ = 0;
    std::unique_ptr<uint64_t[]> bits_;
    std::unique_ptr<float[]> values_;
    mutable std::once_flag ids_made_, ubs_made_, residuals_made_, lower_bounds_made_;
    mutable std::vector<int64_t> ids_;
    mutable std::vector<float> ubs_, residuals_, lower_bounds_;
};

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
    // What the exclusion pass listed; null when no pass ran. Copies of a
    // result share it.
    std::shared_ptr<const ExcludedDocuments> excluded;
    std::string recall_guarantee = "pool_only";

    // The exclusion lists, in ascending id order: the ids, their stage-1
    // bounds, their L2 lower bounds (L2 only, else empty) and their residual
    // terms; all empty when nothing was listed. Made on the first read of
    // each, then kept.
    const std::vector<int64_t>& audit_ids() const;
    const std::vector<float>& audit_ubs() const;
    const std::vector<float>& audit_l2_lbs() const;
    const std::vector<float>& audit_residuals() const;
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
