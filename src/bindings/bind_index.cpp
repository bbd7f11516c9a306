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
#include "bindings/array_types.h"
#include "bindings/bindings.h"
#include "bindings/core_call.h"
#include "bindings/docstrings.h"
#include "bindings/file_path.h"
#include "bindings/id_list.h"
#include "bindings/index_object.h"

namespace quorel_kelvaro::bindings {

namespace {

// The audited search as a dict; "bound_violations" comes before "bound_pairs".
py::dict audited_search_dict(const AuditedSearchResult& audited) {
    // staged is the plain search part of the audited result; the two audit counts and the records
    // sit beside it in audited.
    const SearchResult& staged = audited.search_result;
    py::list records;
    // Each audit record becomes one dict, so the list has exactly as many entries as audited.audit
    // holds.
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
        // The dict is moved in, so its reference is handed over instead of being taken a second
        // time.
        records.append(std::move(entry));
    }
    py::dict result;
    result["indices"] = py::cast(staged.indices);
    result["latency_ms"] = staged.latency_ms;
    result["bound_violations"] = staged.bound_violations;
    result["bound_pairs"] = staged.bound_pairs;
    // audit_candidates and audit_excluded come from the audited result, not from the staged
    // search.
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
        // upper_bound and global_threshold are widened explicitly to double before they become
        // Python floats.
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

// This points into the bytes object's own buffer without a copy, so it stays valid only while raw
// is alive; build takes a keep-alive token for that reason.
const uint8_t* byte_data(const py::bytes& raw) {
    return reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(raw.ptr()));
}

// The index reads rows of its own dim from the start of the buffer, so an
// array of any other row length would be misread or overrun.
void require_index_columns(py::ssize_t columns, const KelvaroL2& index, const char* element) {
    // For example, a 96-column array given to an index of dim 128 is refused, and the message
    // names both numbers.
    if (columns != index.dim())
        throw std::runtime_error(std::string("expected 2D ") + element + " array (n, dim): got " +
                                 std::to_string(columns) + " columns for an index of dim " +
                                 std::to_string(index.dim()));
}

// The row count of a corpus array of shape (n, dim of the index). A count
// that wraps to a negative int32 is refused here, before the kept corpus
// changes, since the index would refuse it only after.
int checked_rows(const ArrayShape& arr, const KelvaroL2& index, const char* element) {
    // One message serves both refusals, a wrong number of dimensions and a row count that wraps.
    const std::string expected = std::string("expected 2D ") + element + " array (n, dim)";
    if (arr.ndim != 2) throw std::runtime_error(expected);
    require_index_columns(arr.columns, index, element);
    // The cast to int32 wraps a large count: 3,000,000,000 rows become -1,294,967,296 and are
    // refused below.
    const int n = static_cast<int32_t>(arr.rows);
    if (n < 0) throw std::runtime_error(expected);
    return n;
}

// A table's values copied out under the index's lock, so no later build or
// load can free them while the array is made; empty when the table is absent.
struct TableValues {
    // shape is the shape the getter asked for, even when the table is absent.
    std::vector<py::ssize_t> shape;
    // values is empty when the table pointer was null.
    std::vector<float> values;
};

TableValues copy_table(const float* table, std::vector<py::ssize_t> shape) {
    TableValues copy{std::move(shape), {}};
    // size is the product of the extents, with a negative extent counted as 0. So {4, 128} gives
    // 512 values and {-1, 128} gives 0.
    size_t size = 1;
    for (const py::ssize_t extent : copy.shape) size *= extent > 0 ? static_cast<size_t>(extent) : 0;
    // A null table leaves values empty, which table_array turns into zeros.
    if (table != nullptr) copy.values.assign(table, table + size);
    return copy;
}

// A new float32 array of the table's shape holding its values, or zeros
// when the table is absent. A negative dimension fails in NumPy.
FloatTable table_array(const TableValues& table) {
    FloatTable copy(table.shape);
    // size is the new array's element count; when the table was present it equals values.size(),
    // because both come from the same shape.
    const size_t size = static_cast<size_t>(copy.size());
    float* out = copy.mutable_data();
    // values is empty when the table was absent or had no elements; either way the array is filled
    // with zeros, which does nothing for size 0.
    if (!table.values.empty())
        std::memcpy(out, table.values.data(), size * sizeof(float));
    else
        std::fill(out, out + size, 0.0f);
    return copy;
}

// A getter's value, read under a Reading without the interpreter lock: a
// writer may hold the index for the length of a build.
template <class Read>
auto read_index(const IndexObject& self, Read&& read) {
    // The Reading is taken and released inside call_core, so what leaves is a value made while the
    // lock was held.
    return call_core([&] {
        const KelvaroL2::Reading reading(*self.index);
        // read gets only a const index, so it cannot change the index while holding a read lock.
        return read(static_cast<const KelvaroL2&>(*self.index));
    });
}

// Both bases are converted before either shape is checked: converting an
// object array runs Python code (a __float__), which may rebuild or reload
// this index, so the shapes are compared, under the index's lock, with the
// index as it is when the bases are copied. P1 is checked first. A built
// index must hold its corpus (the documents are projected again from it) and
// float projection tables, which only quant NONE keeps.
void set_basis(IndexObject& self, const FloatArrayCast& P1, const py::object& P2) {
    // P2 is converted before any shape test and outside the lock; an object that cannot be cast
    // raises here.
    FloatArrayCast second;
    if (!P2.is_none()) second = FloatArrayCast(P2);
    KelvaroL2& index = *self.index;
    // The shapes are recorded now but compared with the config only under the Writing below.
    const ArrayShape first(P1);
    const bool has_second = !P2.is_none();
    // Without P2, an empty default array stands in; its shape is never tested because has_second
    // is false.
    const ArrayShape second_shape(has_second ? second : FloatArrayCast());
    // These pointers point into the converted arrays, which stay alive for the whole call as an
    // argument and a local.
    const float* const p1 = P1.data();
    const float* const p2 = has_second ? second.data() : nullptr;
    call_core([&] {
        // The Writing is held across the checks and set_basis, so the config read below is the one
        // the basis is set against.
        KelvaroL2::Writing writing(index);
        const Config& cfg = index.config();
        // With stage1_dim 32 and dim 128, P1 must be exactly 32 by 128; a 32 by 127 array or a 1-D
        // array of 4096 values is refused.
        if (first.ndim != 2 || first.rows != static_cast<py::ssize_t>(cfg.stage1_dim) ||
            first.columns != static_cast<py::ssize_t>(cfg.dim))
            throw std::runtime_error("set_basis: P1 must be (stage1_dim, dim)");
        if (has_second && (second_shape.ndim != 2 ||
                              second_shape.rows != static_cast<py::ssize_t>(cfg.stage2_dim) ||
                              second_shape.columns != static_cast<py::ssize_t>(cfg.dim)))
            throw std::runtime_error("set_basis: P2 must be (stage2_dim, dim)");
        // The finite tests run after the shape tests, so first.rows and first.columns are the
        // config's sizes here.
        require_finite_rows(p1, first.rows, first.columns, "P1");
        if (has_second) require_finite_rows(p2, second_shape.rows, second_shape.columns, "P2");
        // An index that is not built takes the basis without the corpus and quant checks.
        if (index.built()) {
            require_corpus(index);
            if (cfg.quant != QuantMode::NONE)
                throw std::runtime_error(
                    "set_basis needs quant NONE: an INT8 index holds no float projections");
        }
        // p2 is null when P2 was None.
        index.set_basis(writing, p1, p2);
    });
}

}  // namespace

void register_index(py::module_& m) {
    py::class_<IndexObject>(m, "KelvaroL2",
                            docstrings::kIndex)
        .def(py::init([](const Config& cfg) {
            // The IndexObject owns the KelvaroL2 through a unique_ptr, and every method reaches it
            // as self.index.
            auto object = std::make_unique<IndexObject>();
            object->index = std::make_unique<KelvaroL2>(cfg);
            return object;
        }),
             docstrings::kIndexInit)
        .def(
            "build",
            [](IndexObject& self, const py::bytes& raw, int n, int dim) {
                const uint8_t* data = byte_data(raw);
                // length is the byte count of the bytes object, which both size checks below
                // compare against.
                const uint64_t length = static_cast<uint64_t>(PyBytes_GET_SIZE(raw.ptr()));
                // Also held here, so the token's last release is never inside the core.
                const std::shared_ptr<const void> keep_alive = keep_alive_token(raw, data);
                call_core([&] {
                    KelvaroL2::Writing writing(*self.index);
                    // Both products are formed in 64 bits: n = 1,000,000 and dim = 128 give
                    // 128,000,000 without overflowing int.
                    const int64_t requested = static_cast<int64_t>(n) * dim;
                    // read uses the index's dim, so dim = 64 on an index of dim 128 still has the
                    // buffer checked for n*128 bytes.
                    const int64_t read = static_cast<int64_t>(n) * self.index->dim();
                    // The index reads n rows of its own dim, whatever dim says.
                    if (n < 0 || static_cast<uint64_t>(requested) > length ||
                        static_cast<uint64_t>(read) > length)
                        throw std::runtime_error("raw buffer too small for n*dim");
                    // The token is passed to build beside the pointer it guards.
                    self.index->build(writing, data, n, keep_alive);
                });
            },
            py::arg("raw"), py::arg("n"), py::arg("dim"),
            docstrings::kIndexBuild)
        .def(
            "build_numpy",
            [](IndexObject& self, const ByteArrayCast& arr) {
                // forcecast may have made a new converted array, so the keep-alive token guards
                // that array and not only the caller's object.
                const ArrayShape shape(arr);
                const uint8_t* const data = arr.data();
                const std::shared_ptr<const void> keep_alive = keep_alive_token(arr, data);
                return call_core([&] {
                    KelvaroL2::Writing writing(*self.index);
                    // Rows are checked under the Writing, against the index's dim at that moment.
                    const int n = checked_rows(shape, *self.index, "uint8");
                    self.index->build(writing, data, n, keep_alive);
                    return n;
                });
            },
            py::arg("arr"),
            docstrings::kIndexBuildNumpy)
        .def(
            "build_float32",
            [](IndexObject& self, const FloatArrayCast& arr) {
                const ArrayShape shape(arr);
                const float* const data = arr.data();
                return call_core([&] {
                    KelvaroL2::Writing writing(*self.index);
                    const int n = checked_rows(shape, *self.index, "float32");
                    // The finite test covers all n rows before any range test, so a NaN is
                    // reported as not finite rather than as out of range.
                    require_finite_rows(data, n, self.index->dim(), "corpus");
                    // Only an index with quant other than NONE needs values in [-1, 1]; quant NONE
                    // accepts any finite value.
                    if (self.index->config().quant != QuantMode::NONE)
                        require_encodable_rows(data, n, self.index->dim());
                    // Unlike the uint8 builds, no keep-alive token is passed here.
                    self.index->build_float32(writing, data, n);
                    return n;
                });
            },
            py::arg("arr"),
            docstrings::kIndexBuildFloat32)
        .def("set_basis", &set_basis, py::arg("P1"), py::arg("P2") = py::none(),
             docstrings::kIndexSetBasis)
        .def(
            "search",
            [](const IndexObject& self, const FloatArrayCast& query) {
                // The same steps serve every single-query method: record the shape and pointer,
                // take a Reading, then let checked_query test the query against the index as it is
                // under that Reading.
                const ArrayShape shape(query);
                const float* const data = query.data();
                return call_core([&] {
                    const KelvaroL2::Reading reading(*self.index);
                    const float* q = checked_query(shape, data, *self.index);
                    return self.index->search(reading, q);
                });
            },
            py::arg("query"), py::return_value_policy::move,
            docstrings::kIndexSearch)
        .def(
            "search_exact",
            [](const IndexObject& self, const FloatArrayCast& query) {
                const ArrayShape shape(query);
                const float* const data = query.data();
                return call_core([&] {
                    const KelvaroL2::Reading reading(*self.index);
                    const float* q = checked_query(shape, data, *self.index);
                    return self.index->search_exact(reading, q);
                });
            },
            py::arg("query"), py::return_value_policy::move,
            docstrings::kIndexSearchExact)
        .def(
            "search_audited",
            [](const IndexObject& self, const FloatArrayCast& query, int64_t /*k*/,
               int64_t max_audit_records) {
                const ArrayShape shape(query);
                const float* const data = query.data();
                const AuditedSearchResult audited = call_core([&] {
                    const KelvaroL2::Reading reading(*self.index);
                    const float* q = checked_query(shape, data, *self.index);
                    return self.index->search_audited(reading, q, max_audit_records);
                });
                // The result is converted to a dict only after call_core has returned.
                return audited_search_dict(audited);
            },
            py::arg("query"), py::arg("k") = 10, py::arg("max_audit_records") = 500,
            docstrings::kIndexSearchAudited)
        .def(
            "audit_json",
            [](const IndexObject& self, const FloatArrayCast& query, int64_t /*k*/,
               int64_t max_audit_records) {
                const ArrayShape shape(query);
                const float* const data = query.data();
                return call_core([&] {
                    const KelvaroL2::Reading reading(*self.index);
                    const float* q = checked_query(shape, data, *self.index);
                    return self.index->audit_json(reading, q, max_audit_records);
                });
            },
            py::arg("query"), py::arg("k") = 10, py::arg("max_audit_records") = 500,
            docstrings::kIndexAuditJson)
        .def(
            "search_with_commitment",
            [](const IndexObject& self, const FloatArrayCast& query, int64_t k,
               int64_t max_sample) {
                const ArrayShape shape(query);
                const float* const data = query.data();
                const CommitmentResult commitment = call_core([&] {
                    const KelvaroL2::Reading reading(*self.index);
                    const float* q = checked_query(shape, data, *self.index);
                    // k and max_sample go to the core unchanged; their defaults are 10 and 50.
                    return self.index->search_with_commitment(reading, q, k, max_sample);
                });
                return commitment_dict(commitment);
            },
            py::arg("query"), py::arg("k") = 10, py::arg("max_sample") = 50,
            docstrings::kIndexSearchWithCommitment)
        .def(
            "search_batch",
            [](const IndexObject& self, const FloatArrayCast& queries, int32_t nq, int32_t k) {
                // As the engine's search_batch: a negative count is named, not
                // reported as a shape that no array could have.
                if (nq < 0) throw py::value_error("nq must not be negative, got " + std::to_string(nq));
                const ArrayShape shape(queries);
                const float* const data = queries.data();
                return id_list(call_core([&] {
                    const KelvaroL2::Reading reading(*self.index);
                    // The rows and columns are cast to int32 and must match nq and the index's
                    // dim; a (10, 128) array with nq = 10 on an index of dim 128 passes.
                    if (shape.ndim != 2 || static_cast<int32_t>(shape.rows) != nq ||
                        static_cast<int32_t>(shape.columns) != self.index->dim())
                        throw std::runtime_error("queries must be (nq, dim) float32");
                    // The corpus is tested after the shape, so a wrong shape is reported first.
                    require_corpus(*self.index);
                    // shape.size counts every value of the (nq, dim) array that has just passed
                    // the check.
                    require_finite_queries(data, shape.size);
                    return self.index->search_batch(reading, data, nq, k);
                }));
            },
            py::arg("queries"), py::arg("nq"), py::arg("k"),
            docstrings::kIndexSearchBatch)
        .def(
            "save_index",
            [](const IndexObject& self, const FilePath& path) {
                // The path is checked before the core call, so a path with a NUL byte raises
                // without reaching the core.
                const std::string& checked = path.checked();
                return call_core([&] { return self.index->save_index(checked); });
            },
            py::arg("path"),
            docstrings::kIndexSaveIndex)
        .def(
            "load_index",
            [](IndexObject& self, const FilePath& path) {
                const std::string& checked = path.checked();
                return call_core([&] { return self.index->load_index(checked); });
            },
            py::arg("path"),
            docstrings::kIndexLoadIndex)
        .def("num_vectors", [](const IndexObject& self) {
            // Each getter goes through read_index, so it waits under a Reading for any build in
            // progress instead of reading mid-write.
            return read_index(self, [](const KelvaroL2& index) { return index.num_vectors(); });
        },
             docstrings::kIndexNumVectors)
        .def("dim", [](const IndexObject& self) {
            return read_index(self, [](const KelvaroL2& index) { return index.dim(); });
        },
             docstrings::kIndexDim)
        .def("config", [](const IndexObject& self) {
            return read_index(self, [](const KelvaroL2& index) { return index.config(); });
        },
             docstrings::kIndexConfig)
        .def("build_seconds", [](const IndexObject& self) {
            return read_index(self, [](const KelvaroL2& index) { return index.build_seconds(); });
        },
             docstrings::kIndexBuildSeconds)
        .def("built", [](const IndexObject& self) {
            return read_index(self, [](const KelvaroL2& index) { return index.built(); });
        },
             docstrings::kIndexBuilt)
        .def(
            "enable_gpu_stage1",
            [](IndexObject& self, const std::string& opencl_lib) {
                // The path is checked before the Writing is taken, so a bad path never blocks
                // readers.
                const std::string& checked = checked_path(opencl_lib);
                return call_core([&] {
                    KelvaroL2::Writing writing(*self.index);
                    // This runs under the Writing, so the corpus cannot disappear between the
                    // check and enable_gpu_stage1.
                    require_corpus(*self.index);
                    return self.index->enable_gpu_stage1(writing, checked);
                });
            },
            py::arg("opencl_lib") = "",
            docstrings::kIndexEnableGpuStage1)
        .def("basis1",
             [](const IndexObject& self) {
                 return table_array(read_index(self, [](const KelvaroL2& index) {
                     // basis1 has no absent case of its own: a null stage-1 basis comes back as
                     // zeros of shape (stage1_dim, dim).
                     return copy_table(index.stage1_basis(), {index.config().stage1_dim, index.dim()});
                 }));
             },
             docstrings::kIndexBasis1)
        .def("basis2",
             [](const IndexObject& self) {
                 const TableValues table = read_index(self, [](const KelvaroL2& index) {
                     const int32_t s2 = index.config().stage2_dim;
                     // A stage2_dim of 0 or below, or a missing stage-2 basis, gives a TableValues
                     // with no shape.
                     if (s2 <= 0 || index.stage2_basis() == nullptr) return TableValues{};
                     return copy_table(index.stage2_basis(), {s2, index.dim()});
                 });
                 // An empty shape becomes a 1-D array of length 0, not the zero-dimensional array
                 // that an empty shape list would make.
                 if (table.shape.empty()) return FloatTable(py::ssize_t(0));
                 return table_array(table);
             },
             docstrings::kIndexBasis2)
        .def("residuals1",
             [](const IndexObject& self) {
                 return table_array(read_index(self, [](const KelvaroL2& index) {
                     // There is one residual per stored vector; absent residuals come back as
                     // num_vectors zeros.
                     return copy_table(index.stage1_residuals(), {index.num_vectors()});
                 }));
             },
             docstrings::kIndexResiduals1)
        .def("residuals2", [](const IndexObject& self) {
            return table_array(read_index(self, [](const KelvaroL2& index) {
                // These are the stage-2 residuals, read the same way, with zeros when the table is
                // absent.
                return copy_table(index.stage2_residuals(), {index.num_vectors()});
            }));
        },
             docstrings::kIndexResiduals2);
}

}  // namespace quorel_kelvaro::bindings
