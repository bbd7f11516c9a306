// The module functions: evaluation, ground-truth reader, GPU stage-1 scan.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "bindings/argument_checks.h"
#include "bindings/array_types.h"
#include "bindings/bindings.h"
#include "bindings/core_call.h"
#include "bindings/docstrings.h"
#include "bindings/file_path.h"
#include "gpu/gpu_stage1.h"
#include "index/evaluation/evaluation.h"

namespace py = pybind11;

namespace quorel_kelvaro::bindings {

namespace {

// The interpreter hands over one byte and one float, so only a dimension of
// at most one can be served without reading past them.
float l2_sq_of_one_value(uint8_t v_raw, float q, int dim) {
    // A dim of exactly 1 reads only v_raw and q; a larger one would have the core read past the
    // single byte and float the interpreter handed over.
    if (dim > 1) throw std::runtime_error("l2_sq: the binding takes one value per side, so dim must be at most 1");
    return l2_sq(&v_raw, &q, dim);
}


// Checks that each array holds enough values and that the library path has no NUL byte, then
// passes raw pointers taken from the arrays to the GPU stage-1 init inside call_core.
bool gpu_stage1_init_checked(const FloatArray& pr1, const FloatArray& e1, const FloatArray& vn_eff,
                             int32_t N, int32_t s1, const std::string& opencl_lib) {
    // N*s1 is formed in 64 bits, so N = 100000 and s1 = 64000 give 6,400,000,000 rather than a
    // wrapped int32.
    require_values(pr1, static_cast<int64_t>(N) * s1,
                   [] { return "gpu_stage1_init: pr1 holds fewer than N*s1 values"; });
    require_values(e1, N, [] { return "gpu_stage1_init: e1 holds fewer than N values"; });
    require_values(vn_eff, N, [] { return "gpu_stage1_init: vn_eff holds fewer than N values"; });
    // The pointer refers to the caller's string, which lives for the whole call, so it is still
    // valid when the core reads it.
    const char* const library = checked_path(opencl_lib).c_str();
    const float *const rows = pr1.data(), *const residuals = e1.data(), *const norms = vn_eff.data();
    return call_core(
        [&] { return kelvaro_gpu_stage1_init(rows, residuals, norms, N, s1, library); });
}

// (ok, keys): the N keys when the scan ran, N zeros when it did not. A
// negative N is refused before anything is read.
py::tuple gpu_stage1_scan_to_tuple(const FloatArray& pq, float qr, float qm, float qn2, int32_t N,
                                   int32_t s1, int32_t is_l2) {
    // This runs before the vector is sized, because a negative int32 turned into size_t would ask
    // for an enormous buffer.
    if (N < 0) throw py::value_error("N must not be negative, got " + std::to_string(N));
    // The vector is sized to N ahead of the call because the scan writes its N keys through
    // scores.data().
    std::vector<float> scores(static_cast<size_t>(N));
    require_values(pq, s1, [] { return "gpu_stage1_scan: pq holds fewer than s1 values"; });
    const float* const query = pq.data();
    const bool ok = call_core(
        [&] { return kelvaro_gpu_stage1_scan(query, qr, qm, qn2, N, s1, is_l2, scores.data()); });
    // A scan that fails leaves the zeros in place.
    py::array_t<float> keys(static_cast<py::ssize_t>(N));
    // The keys are copied into a new NumPy array of length N; N = 0 gives an empty array and
    // copies nothing.
    std::copy(scores.begin(), scores.end(), keys.mutable_data());
    // ok is returned beside the keys so that a caller can tell real keys from the untouched zeros.
    return py::make_tuple(ok, keys);
}

// The measures over lists already converted from the interpreter's.
double recall_of_lists(const std::vector<int32_t>& result, const std::vector<int32_t>& gt_set, int k) {
    // pybind11 converts the Python lists before this call, so only the measure itself runs inside
    // call_core.
    return call_core([&] { return recall_at_k(result, gt_set, k); });
}

double ndcg_of_lists(const std::vector<int32_t>& result, const std::vector<int32_t>& gt_set, int k) {
    return call_core([&] { return ndcg_at_k(result, gt_set, k); });
}

// kelvaro_gpu_stage1_free takes no arguments, so it is handed to call_core as the callable itself.
void gpu_stage1_free_released() { call_core(kelvaro_gpu_stage1_free); }

}  // namespace

// Only opencl_lib of gpu_stage1_init has a default; every other argument must be given.
void register_functions(py::module_& m) {
    m.def("recall_at_k", &recall_of_lists, py::arg("result"), py::arg("gt_set"), py::arg("k"),
          docstrings::kRecallAtK);
    m.def("ndcg_at_k", &ndcg_of_lists, py::arg("result"), py::arg("gt_set"), py::arg("k"),
          docstrings::kNdcgAtK);
    m.def("l2_sq", &l2_sq_of_one_value, py::arg("v_raw"), py::arg("q"), py::arg("dim"),
          docstrings::kL2Sq);
    m.def(
        "read_bigann_groundtruth",
        [](const FilePath& path, int n_queries) {
            // checked() runs outside call_core, so a refused path raises before the core is
            // entered.
            const std::string& checked = path.checked();
            return call_core([&] { return read_bigann_groundtruth(checked, n_queries); });
        },
        py::arg("path"), py::arg("n_queries"),
        docstrings::kReadBigannGroundtruth);
    m.def("gpu_stage1_init", &gpu_stage1_init_checked, py::arg("pr1"), py::arg("e1"),
          py::arg("vn_eff"), py::arg("N"), py::arg("s1"), py::arg("opencl_lib") = "",
          docstrings::kGpuStage1Init);
    m.def("gpu_stage1_scan", &gpu_stage1_scan_to_tuple, py::arg("pq"), py::arg("qr"), py::arg("qm"),
          py::arg("qn2"), py::arg("N"), py::arg("s1"), py::arg("is_l2"),
          docstrings::kGpuStage1Scan);
    m.def("gpu_stage1_free", &gpu_stage1_free_released,
          docstrings::kGpuStage1Free);
}

}  // namespace quorel_kelvaro::bindings
