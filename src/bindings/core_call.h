// The one way the bindings call into the core: once the Python arguments are
// converted and checked, the work runs with the interpreter lock released, so
// other Python threads run while the core computes.
#pragma once

#include <pybind11/pybind11.h>

#include <utility>

namespace quorel_kelvaro::bindings {

// Runs work() without the interpreter lock and returns what it returns. work
// must not touch any Python object: it reads only C++ data (buffers whose
// owners the caller keeps alive for the call).
template <class Work>
decltype(auto) call_core(Work&& work) {
    pybind11::gil_scoped_release release;
    return std::forward<Work>(work)();
}

}  // namespace quorel_kelvaro::bindings
