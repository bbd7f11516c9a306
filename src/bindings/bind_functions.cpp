// The module functions: evaluation, ground-truth reader, GPU stage-1 scan.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "bindings/bindings.h"

namespace py = pybind11;

namespace quorel_kelvaro::bindings {

void register_functions(py::module_& m) {
    (void)m;
}

}  // namespace quorel_kelvaro::bindings
