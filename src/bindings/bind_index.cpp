// The KelvaroL2 class as the interpreter sees it.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "bindings/bindings.h"
#include "bindings/index_object.h"

namespace quorel_kelvaro::bindings {

namespace {

// The audited search as a dict; "bound_violations" comes before "bound_pairs".
py::dict audited_search_dict(const AuditedSearchResult& audited) {
    const SearchResult& staged = audited.search_result;
    py::list records;
    for (const AuditRecord& record : audited.audit) {
        py::dict entry;
        entry["doc_id"] = record.doc_id;
        entry["true_cosine"] = record.true_cosine;
        entry["projected_cosine"] = record.projected_cosine;
        entry["residual_norm"] = record.residual_norm;
        entry["upper_bound"] = record.upper_bound;
        entry["threshold"] = record.threshold;
        entry["excluded"] = record.excluded;
        entry["stage"] = record.stage;
        records.append(std::move(entry));
    }
    py::dict result;
    result["indices"] = py::cast(staged.indices);
    result["latency_ms"] = staged.latency_ms;
    result["bound_violations"] = staged.bound_violations;
    result["bound_pairs"] = staged.bound_pairs;
    result["audit_candidates"] = audited.audit_candidates;
    result["audit_excluded"] = audited.audit_excluded;
    result["audit"] = std::move(records);
    return result;
}

// The commitment as a dict; "bound_pairs" comes before "bound_violations".
py::dict commitment_dict(const CommitmentResult& commitment) {
    py::list samples;
    for (const AuditSample& sample : commitment.sampled_records) {
        py::dict entry;
        entry["doc_id"] = sample.doc_id;
        entry["upper_bound"] = static_cast<double>(sample.upper_bound);
        entry["excluded"] = sample.excluded;
        samples.append(std::move(entry));
    }
    py::dict result;
    result["indices"] = py::cast(commitment.indices);
    result["bound_pairs"] = commitment.bound_pairs;
    result["bound_violations"] = commitment.bound_violations;
    result["latency_ms"] = commitment.latency_ms;
    result["total_excluded_count"] = commitment.total_excluded_count;
    result["global_threshold"] = static_cast<double>(commitment.global_threshold);
    result["recall_guarantee"] = commitment.recall_guarantee;
    result["sampled_records"] = std::move(samples);
    return result;
}

}  // namespace

void register_index(py::module_& m) {
    py::class_<IndexObject>(m, "KelvaroL2")
        .def(py::init([](const Config& cfg) {
            auto object = std::make_unique<IndexObject>();
            object->index = std::make_unique<KelvaroL2>(cfg);
            return object;
        }))
        .def(
            "search",
            [](const IndexObject& self, const FloatArrayCast& query) {
                const float* q = checked_query(query, *self.index);
                require_corpus(*self.index);
                return self.index->search(q);
            },
            py::arg("query"), py::return_value_policy::move)
        .def(
            "search_exact",
            [](const IndexObject& self, const FloatArrayCast& query) {
                const float* q = checked_query(query, *self.index);
                require_corpus(*self.index);
                return self.index->search_exact(q);
            },
            py::arg("query"), py::return_value_policy::move)
        .def(
            "search_audited",
            [](const IndexObject& self, const FloatArrayCast& query, int64_t /*k*/,
               int64_t max_audit_records) {
                const float* q = checked_query(query, *self.index);
                require_corpus(*self.index);
                return audited_search_dict(self.index->search_audited(q, max_audit_records));
            },
            py::arg("query"), py::arg("k") = 10, py::arg("max_audit_records") = 500)
        .def(
            "audit_json",
            [](const IndexObject& self, const FloatArrayCast& query, int64_t /*k*/,
               int64_t max_audit_records) {
                const float* q = checked_query(query, *self.index);
                require_corpus(*self.index);
                return self.index->audit_json(q, max_audit_records);
            },
            py::arg("query"), py::arg("k") = 10, py::arg("max_audit_records") = 500)
        .def(
            "search_with_commitment",
            [](const IndexObject& self, const FloatArrayCast& query, int64_t k,
               int64_t max_sample) {
                const float* q = checked_query(query, *self.index);
                require_corpus(*self.index);
                return commitment_dict(self.index->search_with_commitment(q, k, max_sample));
            },
            py::arg("query"), py::arg("k") = 10, py::arg("max_sample") = 50)
        .def(
            "search_batch",
            [](const IndexObject& self, const FloatArrayCast& queries, int32_t nq, int32_t k) {
                if (queries.ndim() != 2 || static_cast<int32_t>(queries.shape(0)) != nq ||
                    static_cast<int32_t>(queries.shape(1)) != self.index->dim())
                    throw std::runtime_error("queries must be (nq, dim) float32");
                require_corpus(*self.index);
                return self.index->search_batch(queries.data(), nq, k);
            },
            py::arg("queries"), py::arg("nq"), py::arg("k"))
        .def("num_vectors", [](const IndexObject& self) { return self.index->num_vectors(); })
        .def("dim", [](const IndexObject& self) { return self.index->dim(); })
        .def("config", [](const IndexObject& self) { return self.index->config(); })
        .def("build_seconds", [](const IndexObject& self) { return self.index->build_seconds(); })
        .def("built", [](const IndexObject& self) { return self.index->built(); });
}

}  // namespace quorel_kelvaro::bindings
