// The KelvaroL2 class as the interpreter sees it.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "bindings/argument_checks.h"
#include "bindings/bindings.h"
#include "bindings/core_call.h"
#include "bindings/docstrings.h"
#include "bindings/id_list.h"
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

using FloatArray = py::array_t<float>;

const uint8_t* byte_data(const py::bytes& raw) {
    return reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(raw.ptr()));
}

// The index reads rows of its own dim from the start of the buffer, so an
// array of any other row length would be misread or overrun.
void require_index_columns(py::ssize_t columns, const KelvaroL2& index, const char* element) {
    if (columns != index.dim())
        throw std::runtime_error(std::string("expected 2D ") + element + " array (n, dim): got " +
                                 std::to_string(columns) + " columns for an index of dim " +
                                 std::to_string(index.dim()));
}

// The row count of a corpus array of shape (n, dim of the index). A count
// that wraps to a negative int32 is refused here, before the kept corpus
// changes, since the index would refuse it only after.
int checked_rows(const py::array& arr, const KelvaroL2& index, const char* element) {
    const std::string expected = std::string("expected 2D ") + element + " array (n, dim)";
    if (arr.ndim() != 2) throw std::runtime_error(expected);
    require_index_columns(arr.shape(1), index, element);
    const int n = static_cast<int32_t>(arr.shape(0));
    if (n < 0) throw std::runtime_error(expected);
    return n;
}

// A new float32 array of the given shape holding a copy of table, or zeros
// when the table is absent. A negative dimension fails in NumPy.
FloatArray table_copy(const float* table, std::vector<py::ssize_t> shape) {
    FloatArray copy(shape);
    const size_t size = static_cast<size_t>(copy.size());
    float* out = copy.mutable_data();
    if (table != nullptr)
        std::memcpy(out, table, size * sizeof(float));
    else
        std::fill(out, out + size, 0.0f);
    return copy;
}

// Both bases are converted before either shape is checked: converting an
// object array runs Python code (a __float__), which may rebuild or reload
// this index, so the shapes are compared with the index as it is when the
// bases are copied. P1 is checked first. A built index must hold its corpus
// (the documents are projected again from it) and float projection tables,
// which only quant NONE keeps.
void set_basis(IndexObject& self, const FloatArrayCast& P1, const py::object& P2) {
    FloatArrayCast second;
    if (!P2.is_none()) second = FloatArrayCast(P2);
    KelvaroL2& index = *self.index;
    const Config& cfg = index.config();
    if (P1.ndim() != 2 || P1.shape(0) != static_cast<py::ssize_t>(cfg.stage1_dim) ||
        P1.shape(1) != static_cast<py::ssize_t>(cfg.dim))
        throw std::runtime_error("set_basis: P1 must be (stage1_dim, dim)");
    if (!P2.is_none() &&
        (second.ndim() != 2 || second.shape(0) != static_cast<py::ssize_t>(cfg.stage2_dim) ||
         second.shape(1) != static_cast<py::ssize_t>(cfg.dim)))
        throw std::runtime_error("set_basis: P2 must be (stage2_dim, dim)");
    if (index.built()) {
        require_corpus(index);
        if (cfg.quant != QuantMode::NONE)
            throw std::runtime_error(
                "set_basis needs quant NONE: an INT8 index holds no float projections");
    }
    index.set_basis(P1.data(), P2.is_none() ? nullptr : second.data());
}

}  // namespace

void register_index(py::module_& m) {
    py::class_<IndexObject>(m, "KelvaroL2",
                            docstrings::kIndex)
        .def(py::init([](const Config& cfg) {
            auto object = std::make_unique<IndexObject>();
            object->index = std::make_unique<KelvaroL2>(cfg);
            return object;
        }),
             docstrings::kIndexInit)
        .def(
            "build",
            [](IndexObject& self, const py::bytes& raw, int n, int dim) {
                const uint8_t* data = byte_data(raw);
                const uint64_t length = static_cast<uint64_t>(PyBytes_GET_SIZE(raw.ptr()));
                const int64_t requested = static_cast<int64_t>(n) * dim;
                const int64_t read = static_cast<int64_t>(n) * self.index->dim();
                // The index reads n rows of its own dim, whatever dim says.
                if (n < 0 || static_cast<uint64_t>(requested) > length ||
                    static_cast<uint64_t>(read) > length)
                    throw std::runtime_error("raw buffer too small for n*dim");
                self.corpus_owner = raw;
                call_core([&] { self.index->build(data, n); });
            },
            py::arg("raw"), py::arg("n"), py::arg("dim"),
            docstrings::kIndexBuild)
        .def(
            "build_numpy",
            [](IndexObject& self, const ByteArrayCast& arr) {
                const int n = checked_rows(arr, *self.index, "uint8");
                self.corpus_owner = arr;
                call_core([&] { self.index->build(arr.data(), n); });
                return n;
            },
            py::arg("arr"),
            docstrings::kIndexBuildNumpy)
        .def(
            "build_float32",
            [](IndexObject& self, const FloatArrayCast& arr) {
                const int n = checked_rows(arr, *self.index, "float32");
                require_finite_rows(arr.data(), n, self.index->dim());
                call_core([&] { self.index->build_float32(arr.data(), n); });
                self.corpus_owner = py::object();
                return n;
            },
            py::arg("arr"),
            docstrings::kIndexBuildFloat32)
        .def("set_basis", &set_basis, py::arg("P1"), py::arg("P2") = py::none(),
             docstrings::kIndexSetBasis)
        .def(
            "search",
            [](const IndexObject& self, const FloatArrayCast& query) {
                const float* q = checked_query(query, *self.index);
                return self.index->search(q);
            },
            py::arg("query"), py::return_value_policy::move,
            docstrings::kIndexSearch)
        .def(
            "search_exact",
            [](const IndexObject& self, const FloatArrayCast& query) {
                const float* q = checked_query(query, *self.index);
                return call_core([&] { return self.index->search_exact(q); });
            },
            py::arg("query"), py::return_value_policy::move,
            docstrings::kIndexSearchExact)
        .def(
            "search_audited",
            [](const IndexObject& self, const FloatArrayCast& query, int64_t /*k*/,
               int64_t max_audit_records) {
                const float* q = checked_query(query, *self.index);
                return audited_search_dict(self.index->search_audited(q, max_audit_records));
            },
            py::arg("query"), py::arg("k") = 10, py::arg("max_audit_records") = 500,
            docstrings::kIndexSearchAudited)
        .def(
            "audit_json",
            [](const IndexObject& self, const FloatArrayCast& query, int64_t /*k*/,
               int64_t max_audit_records) {
                const float* q = checked_query(query, *self.index);
                return self.index->audit_json(q, max_audit_records);
            },
            py::arg("query"), py::arg("k") = 10, py::arg("max_audit_records") = 500,
            docstrings::kIndexAuditJson)
        .def(
            "search_with_commitment",
            [](const IndexObject& self, const FloatArrayCast& query, int64_t k,
               int64_t max_sample) {
                const float* q = checked_query(query, *self.index);
                return commitment_dict(self.index->search_with_commitment(q, k, max_sample));
            },
            py::arg("query"), py::arg("k") = 10, py::arg("max_sample") = 50,
            docstrings::kIndexSearchWithCommitment)
        .def(
            "search_batch",
            [](const IndexObject& self, const FloatArrayCast& queries, int32_t nq, int32_t k) {
                if (queries.ndim() != 2 || static_cast<int32_t>(queries.shape(0)) != nq ||
                    static_cast<int32_t>(queries.shape(1)) != self.index->dim())
                    throw std::runtime_error("queries must be (nq, dim) float32");
                require_corpus(*self.index);
                require_finite_queries(queries.data(), queries.size());
                return id_list(
                    call_core([&] { return self.index->search_batch(queries.data(), nq, k); }));
            },
            py::arg("queries"), py::arg("nq"), py::arg("k"),
            docstrings::kIndexSearchBatch)
        .def(
            "save_index",
            [](const IndexObject& self, const std::string& path) {
                return self.index->save_index(checked_path(path));
            },
            py::arg("path"),
            docstrings::kIndexSaveIndex)
        .def(
            "load_index",
            [](IndexObject& self, const std::string& path) {
                return self.index->load_index(checked_path(path));
            },
            py::arg("path"),
            docstrings::kIndexLoadIndex)
        .def("num_vectors", [](const IndexObject& self) { return self.index->num_vectors(); },
             docstrings::kIndexNumVectors)
        .def("dim", [](const IndexObject& self) { return self.index->dim(); },
             docstrings::kIndexDim)
        .def("config", [](const IndexObject& self) { return self.index->config(); },
             docstrings::kIndexConfig)
        .def("build_seconds", [](const IndexObject& self) { return self.index->build_seconds(); },
             docstrings::kIndexBuildSeconds)
        .def("built", [](const IndexObject& self) { return self.index->built(); },
             docstrings::kIndexBuilt)
        .def(
            "enable_gpu_stage1",
            [](IndexObject& self, const std::string& opencl_lib) {
                require_corpus(*self.index);
                return self.index->enable_gpu_stage1(checked_path(opencl_lib));
            },
            py::arg("opencl_lib") = "",
            docstrings::kIndexEnableGpuStage1)
        .def("basis1",
             [](const IndexObject& self) {
                 const KelvaroL2& index = *self.index;
                 return table_copy(index.stage1_basis(), {index.config().stage1_dim, index.dim()});
             },
             docstrings::kIndexBasis1)
        .def("basis2",
             [](const IndexObject& self) {
                 const KelvaroL2& index = *self.index;
                 const int32_t s2 = index.config().stage2_dim;
                 if (s2 <= 0 || index.stage2_basis() == nullptr) return FloatArray(py::ssize_t(0));
                 return table_copy(index.stage2_basis(), {s2, index.dim()});
             },
             docstrings::kIndexBasis2)
        .def("residuals1",
             [](const IndexObject& self) {
                 return table_copy(self.index->stage1_residuals(), {self.index->num_vectors()});
             },
             docstrings::kIndexResiduals1)
        .def("residuals2", [](const IndexObject& self) {
            return table_copy(self.index->stage2_residuals(), {self.index->num_vectors()});
        },
             docstrings::kIndexResiduals2);
}

}  // namespace quorel_kelvaro::bindings
