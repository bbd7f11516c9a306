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
        .def("num_vectors", [](const IndexObject& self) { return self.index->num_vectors(); })
        .def("dim", [](const IndexObject& self) { return self.index->dim(); })
        .def("config", [](const IndexObject& self) { return self.index->config(); })
        .def("build_seconds", [](const IndexObject& self) { return self.index->build_seconds(); })
        .def("built", [](const IndexObject& self) { return self.index->built(); });
}

}  // namespace quorel_kelvaro::bindings
