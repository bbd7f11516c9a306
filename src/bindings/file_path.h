// The path argument of the file calls (save_index, load_index,
// read_bigann_groundtruth): a str, bytes or bytearray as the core's string
// arguments take them, or any os.PathLike (pathlib.Path among them), whose
// __fspath__ gives one of those, as open() and NumPy take paths.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <utility>

#include "bindings/argument_checks.h"

namespace quorel_kelvaro::bindings {

// The path's bytes: a str in UTF-8, bytes as they are.
struct FilePath {
    std::string bytes;

    // The bytes for the C library, refused with ValueError "embedded null
    // byte" when they hold a NUL.
    const std::string& checked() const { return checked_path(bytes); }
};

}  // namespace quorel_kelvaro::bindings

namespace pybind11::detail {

template <>
struct type_caster<quorel_kelvaro::bindings::FilePath> {
    PYBIND11_TYPE_CASTER(quorel_kelvaro::bindings::FilePath, const_name("str | bytes | os.PathLike"));

    // Anything else (an int, None, a __fspath__ that gives neither str nor
    // bytes) matches no signature: the interpreter's TypeError. An error that
    // __fspath__ itself raises reaches the caller unchanged, as from open().
    bool load(handle source, bool convert) {
        object text = reinterpret_borrow<object>(source);
        if (!PyUnicode_Check(source.ptr()) && !PyBytes_Check(source.ptr()) &&
            !PyByteArray_Check(source.ptr())) {
            PyObject* const fspath = PyOS_FSPath(source.ptr());
            if (fspath == nullptr) {
                if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw error_already_set();
                PyErr_Clear();
                return false;
            }
            text = reinterpret_steal<object>(fspath);
        }
        make_caster<std::string> bytes;
        if (!bytes.load(text, convert)) return false;
        value.bytes = cast_op<std::string&&>(std::move(bytes));
        return true;
    }
};

}  // namespace pybind11::detail
