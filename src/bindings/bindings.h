// Registration functions of the module body, called in registration order.
#pragma once

#include <pybind11/pybind11.h>

namespace quorel_kelvaro::bindings {

void register_index(pybind11::module_& m);
void register_engine(pybind11::module_& m);
void register_functions(pybind11::module_& m);

}  // namespace quorel_kelvaro::bindings
