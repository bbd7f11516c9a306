// The KelvaroL2 class as the interpreter sees it.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "bindings/bindings.h"
#include "bindings/index_object.h"

namespace quorel_kelvaro::bindings {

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
        .def("built", [](const IndexObject& self) { return self.index->built(); })
        .def(
            "enable_gpu_stage1",
            [](IndexObject& self, const std::string& opencl_lib) {
                require_corpus(*self.index);
                return self.index->enable_gpu_stage1(opencl_lib);
            },
            py::arg("opencl_lib") = "");
}

}  // namespace quorel_kelvaro::bindings
