// The SpeedEngine class as the interpreter sees it.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "bindings/bindings.h"
#include "speed/speed_engine.h"

namespace py = pybind11;

namespace quorel_kelvaro::bindings {

void register_engine(py::module_& m) {
    (void)m;
}

}  // namespace quorel_kelvaro::bindings
