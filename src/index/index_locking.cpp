// The public operations that take the index's lock themselves: each holds it
// for the whole call, shared or exclusive, and runs the operation under it.
#include <utility>

#include "index/kelvaro_l2.h"

namespace quorel_kelvaro {

// The Reading is a temporary, so its shared lock lasts until the end of the full expression, which
// covers the whole inner search; every shared wrapper below relies on this.
SearchResult KelvaroL2::search(const float* q) const { return search(Reading(*this), q); }

SearchResult KelvaroL2::search(const float* q, const std::vector<float>& qnorm) const {
    return search(Reading(*this), q, qnorm);
}

SearchResult KelvaroL2::search_exact(const float* q) const {
    return search_exact(Reading(*this), q);
}

std::vector<int32_t> KelvaroL2::search_batch(const float* queries, int nq, int k) const {
    return search_batch(Reading(*this), queries, nq, k);
}

CommitmentResult KelvaroL2::search_with_commitment(const float* q, int64_t k,
                                                   int64_t max_sample) const {
    return search_with_commitment(Reading(*this), q, k, max_sample);
}

AuditedSearchResult KelvaroL2::search_audited(const float* q, int64_t max_records) const {
    return search_audited(Reading(*this), q, max_records);
}

std::string KelvaroL2::audit_json(const float* q, int64_t max_records) const {
    return audit_json(Reading(*this), q, max_records);
}

bool KelvaroL2::save_index(const std::string& path) const {
    return save_index(Reading(*this), path);
}

// The Writing is named rather than temporary because the inner build takes it by reference and may
// park a displaced keep-alive token in it; that token is released only after the exclusive lock,
// when writing leaves scope.
void KelvaroL2::build(const uint8_t* data, int n, std::shared_ptr<const void> keep_alive) {
    Writing writing(*this);
    build(writing, data, n, std::move(keep_alive));
}

void KelvaroL2::build_float32(const float* data, int n) {
    Writing writing(*this);
    build_float32(writing, data, n);
}

// Exclusive because installing bases re-projects every document and replaces the tables that
// concurrent searches would read.
void KelvaroL2::set_basis(const float* P1, const float* P2) {
    Writing writing(*this);
    set_basis(writing, P1, P2);
}

bool KelvaroL2::load_index(const std::string& path) {
    Writing writing(*this);
    return load_index(writing, path);
}

// Takes the exclusive lock even when the GPU scan is already on, since switching it on writes the
// engine and resident-set fields.
bool KelvaroL2::enable_gpu_stage1(const std::string& opencl_lib) {
    Writing writing(*this);
    return enable_gpu_stage1(writing, opencl_lib);
}

}  // namespace quorel_kelvaro
