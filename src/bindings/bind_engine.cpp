// The SpeedEngine class as the interpreter sees it.
//
// Arrays are taken without forced casting, so a float64 array matches no
// float32 argument. The engine trusts the sizes it is given; the bindings
// refuse any array too small for them, naming the size expected.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <climits>
#include <cstring>
#include <new>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bindings/argument_checks.h"
#include "bindings/array_types.h"
#include "bindings/bindings.h"
#include "bindings/core_call.h"
#include "bindings/docstrings.h"
#include "bindings/id_list.h"
#include "speed/speed_engine.h"

namespace py = pybind11;

namespace quorel_kelvaro::bindings {

namespace {


// Throws unless the array has at least one dimension and `expected` values,
// naming what it holds and what was expected.
void require_values(const py::array& array, const std::string& what, int64_t expected,
                    const std::string& expected_text) {
    auto wanted = [&] { return "expected " + expected_text + " = " + std::to_string(expected); };
    if (array.ndim() == 0)
        throw std::runtime_error(what + " has no dimension; " + wanted() + " values");
    bindings::require_values(array, expected, [&] {
        return what + " holds " + std::to_string(array.size()) + " values; " + wanted();
    });
}

// The extent of one axis as the int32 count the engine takes; an extent
// beyond that range would wrap to a meaningless (often negative) count.
int int32_extent(const py::array& array, int axis, const std::string& what) {
    const py::ssize_t extent = array.shape(axis);
    if (extent > INT32_MAX)
        throw py::value_error(what + " has extent " + std::to_string(extent) + " on axis " +
                              std::to_string(axis) + "; at most " + std::to_string(INT32_MAX) +
                              " fit");
    return static_cast<int>(extent);
}

// Throws unless the array has at least `min_ndim` dimensions.
void require_dimensions(const py::array& array, const std::string& what, py::ssize_t min_ndim,
                        const std::string& shape_text) {
    if (array.ndim() < min_ndim)
        throw std::runtime_error(what + " must have shape " + shape_text + ", got " +
                                 std::to_string(array.ndim()) + " dimension(s)");
}

template <typename Element>
std::unique_ptr<SpeedEngine> make_engine(const py::array_t<Element, py::array::c_style>& corpus,
                                         const std::string& what, int dim, int metric,
                                         int n_anchors, int nprobe, bool require_gpu,
                                         const std::string& opencl_lib) {
    // Only the row count comes from the array; dim is its own argument.
    const int n = corpus.ndim() == 0 ? 0 : int32_extent(corpus, 0, "SpeedEngine: " + what);
    // No rows need no dimension, so only rows of a negative length are refused.
    if (n > 0 && dim < 0)
        throw py::value_error("dim must not be negative, got " + std::to_string(dim));
    require_values(corpus, "SpeedEngine: " + what, static_cast<int64_t>(n) * dim,
                   "n*dim (n = " + std::to_string(n) + ", dim = " + std::to_string(dim) + ")");
    checked_path(opencl_lib);
    const Element* const data = corpus.data();
    return call_core([&] {
        return std::make_unique<SpeedEngine>(data, n, dim, metric == 0 ? Metric::COSINE : Metric::L2,
                                             n_anchors, nprobe, require_gpu, opencl_lib);
    });
}

py::dict search(const SpeedEngine& engine, const FloatArray& query, int k) {
    require_values(query, "search: query", engine.dim(), "dim");
    require_finite_queries(query.data(), engine.dim());
    const float* const data = query.data();
    const SpeedSearchResult result = call_core([&] { return engine.search(data, k); });
    py::dict out;
    out["indices"] = id_list(result.indices);
    out["latency_ms"] = result.latency_ms;
    out["bound_pairs"] = result.bound_pairs;
    out["bound_violations"] = result.bound_violations;
    return out;
}

py::dict search_batch(const SpeedEngine& engine, const FloatArray& queries, int nq, int k) {
    if (nq < 0) throw py::value_error("nq must not be negative, got " + std::to_string(nq));
    // An engine of no rows may have been given a negative dim.
    if (nq > 0 && engine.dim() < 0)
        throw py::value_error("search_batch needs an engine of dim 0 or more, got dim " +
                              std::to_string(engine.dim()));
    require_values(queries, "search_batch: queries", static_cast<int64_t>(nq) * engine.dim(),
                   "nq*dim");
    require_finite_queries(queries.data(), static_cast<int64_t>(nq) * engine.dim());
    const float* const data = queries.data();
    const SpeedSearchResult result = call_core([&] { return engine.search_batch(data, nq, k); });
    py::dict out;
    out["indices"] = id_list(result.indices);
    out["latency_ms"] = result.latency_ms;
    return out;
}

// Stage-1 bounds of nq projected queries against N projected rows; zeros
// while the engine has no GPU path.
FloatArray bound_stage1_gpu(const SpeedEngine& engine, const FloatArray& pq_batch,
                            const FloatArray& pr1, const FloatArray& e1, const FloatArray& vn_eff,
                            const FloatArray& bias, int is_l2) {
    require_dimensions(pq_batch, "pq_batch", 2, "(nq, s1)");
    const int nq = int32_extent(pq_batch, 0, "pq_batch");
    const int s1 = int32_extent(pq_batch, 1, "pq_batch");
    require_dimensions(pr1, "pr1", 2, "(N, s1)");
    const int n = int32_extent(pr1, 0, "pr1");
    if (static_cast<int>(pr1.shape(1)) != s1) throw std::runtime_error("pr1 cols != s1");
    require_dimensions(e1, "e1", 1, "(N,)");
    require_dimensions(vn_eff, "vn_eff", 1, "(N,)");
    if (static_cast<int>(e1.shape(0)) != n || static_cast<int>(vn_eff.shape(0)) != n)
        throw std::runtime_error("e1/vn_eff must be length N");
    require_dimensions(bias, "bias", 2, "(nq, 3)");
    if (static_cast<int>(bias.shape(0)) != nq) throw std::runtime_error("bias rows != nq");
    if (bias.shape(1) < 3)
        throw std::runtime_error("bias must have 3 columns (qr, qm, qn2), got " +
                                 std::to_string(bias.shape(1)));
    // Extra dimensions of length 0 could still leave an array short.
    require_values(pq_batch, "pq_batch", static_cast<int64_t>(nq) * s1, "nq*s1");
    require_values(pr1, "pr1", static_cast<int64_t>(n) * s1, "N*s1");
    require_values(e1, "e1", n, "N");
    require_values(vn_eff, "vn_eff", n, "N");
    require_values(bias, "bias", static_cast<int64_t>(nq) * 3, "nq*3");

    const int64_t output = static_cast<int64_t>(nq) * n;
    std::vector<float> scores;
    // More scores than a vector can count is an answer too large for memory.
    if (static_cast<uint64_t>(output) > scores.max_size()) throw std::bad_alloc();
    const float *const pq = pq_batch.data(), *const rows = pr1.data(), *const residuals = e1.data(),
                       *const norms = vn_eff.data(), *const biases = bias.data();
    call_core([&] {
        scores.assign(static_cast<size_t>(output), 0.0f);
        engine.bound_stage1_gpu(pq, rows, residuals, norms, biases, nq, n, s1, is_l2, scores.data());
    });
    FloatArray out({static_cast<py::ssize_t>(nq), static_cast<py::ssize_t>(n)});
    if (!scores.empty()) std::memcpy(out.mutable_data(), scores.data(), scores.size() * sizeof(float));
    return out;
}

}  // namespace

void register_engine(py::module_& m) {
    py::class_<SpeedEngine>(m, "SpeedEngine",
                            docstrings::kEngine)
        .def(py::init([](const FloatArray& corpus_f32, int dim, int metric, int n_anchors,
                         int nprobe, bool require_gpu, const std::string& opencl_lib) {
                 return make_engine(corpus_f32, "corpus_f32", dim, metric, n_anchors, nprobe,
                                    require_gpu, opencl_lib);
             }),
             py::arg("corpus_f32"), py::arg("dim"), py::arg("metric"), py::arg("n_anchors") = 0,
             py::arg("nprobe") = 4, py::arg("require_gpu") = false, py::arg("opencl_lib") = "",
             docstrings::kEngineInitFloat)
        .def(py::init([](const ByteArray& corpus_u8, int dim, int metric, int n_anchors,
                         int nprobe, bool require_gpu, const std::string& opencl_lib) {
                 return make_engine(corpus_u8, "corpus_u8", dim, metric, n_anchors, nprobe,
                                    require_gpu, opencl_lib);
             }),
             py::arg("corpus_u8"), py::arg("dim"), py::arg("metric"), py::arg("n_anchors") = 0,
             py::arg("nprobe") = 4, py::arg("require_gpu") = false, py::arg("opencl_lib") = "",
             docstrings::kEngineInitBytes)
        .def("search", &search, py::arg("query"), py::arg("k"),
             docstrings::kEngineSearch)
        .def("search_batch", &search_batch, py::arg("queries"), py::arg("nq"), py::arg("k"),
             docstrings::kEngineSearchBatch)
        .def("num_vectors", &SpeedEngine::num_vectors,
             docstrings::kEngineNumVectors)
        .def("dim", &SpeedEngine::dim,
             docstrings::kEngineDim)
        .def("has_gpu", &SpeedEngine::has_gpu,
             docstrings::kEngineHasGpu)
        .def("backend_name", [](const SpeedEngine& self) { return std::string(self.backend_name()); },
             docstrings::kEngineBackendName)
        .def("gpu_reason", [](const SpeedEngine& self) { return self.gpu_reason(); },
             docstrings::kEngineGpuReason)
        .def("bound_stage1_gpu", &bound_stage1_gpu, py::arg("pq_batch"), py::arg("pr1"),
             py::arg("e1"), py::arg("vn_eff"), py::arg("bias"), py::arg("is_l2"),
             docstrings::kEngineBoundStage1Gpu);
}

}  // namespace quorel_kelvaro::bindings
