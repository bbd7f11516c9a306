// Id lists handed to the interpreter. A list too large for memory must reach
// the caller as the MemoryError that the interpreter raised while making it,
// not as a RuntimeError of the binding layer that hides it.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <vector>

namespace quorel_kelvaro::bindings {

// A new list of ints holding ids in order.
inline pybind11::list id_list(const std::vector<int32_t>& ids) {
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(ids.size()));
    if (list == nullptr) throw pybind11::error_already_set();
    pybind11::list result = pybind11::reinterpret_steal<pybind11::list>(list);
    for (size_t i = 0; i < ids.size(); ++i) {
        PyObject* id = PyLong_FromLong(ids[i]);
        if (id == nullptr) throw pybind11::error_already_set();
        PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), id);
    }
    return result;
}

}  // namespace quorel_kelvaro::bindings
