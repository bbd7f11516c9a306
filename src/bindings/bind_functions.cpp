// The module functions: evaluation, ground-truth reader, GPU stage-1 scan.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <stdexcept>

#include "bindings/bindings.h"
#include "index/evaluation.h"

namespace py = pybind11;

namespace quorel_kelvaro::bindings {

namespace {

// The interpreter hands over one byte and one float, so only a dimension of
// at most one can be served without reading past them.
float l2_sq_of_one_value(uint8_t v_raw, float q, int dim) {
    if (dim > 1) throw std::runtime_error("l2_sq: the binding takes one value per side, so dim must be at most 1");
    return l2_sq(&v_raw, &q, dim);
}

}  // namespace

void register_functions(py::module_& m) {
    m.def("recall_at_k", &recall_at_k, py::arg("result"), py::arg("gt_set"), py::arg("k"));
    m.def("ndcg_at_k", &ndcg_at_k, py::arg("result"), py::arg("gt_set"), py::arg("k"));
    m.def("l2_sq", &l2_sq_of_one_value, py::arg("v_raw"), py::arg("q"), py::arg("dim"));
    m.def("read_bigann_groundtruth", &read_bigann_groundtruth, py::arg("path"), py::arg("n_queries"));
}

}  // namespace quorel_kelvaro::bindings
