// The NumPy array types of the bindings' arguments and results.
#pragma once

#include <pybind11/numpy.h>

#include <cstdint>

namespace quorel_kelvaro::bindings {

// Arguments of the engine and of the module functions: taken as they are when
// C-contiguous of the element type, else converted only where NumPy's safe
// casting allows, so float64 is refused where float32 is needed.
using FloatArray = pybind11::array_t<float, pybind11::array::c_style>;
using ByteArray = pybind11::array_t<uint8_t, pybind11::array::c_style>;

// Arguments of the index: converted with forced casting.
using FloatArrayCast =
    pybind11::array_t<float, pybind11::array::c_style | pybind11::array::forcecast>;
using ByteArrayCast =
    pybind11::array_t<uint8_t, pybind11::array::c_style | pybind11::array::forcecast>;

// New float32 arrays handed back to the interpreter (copies of tables).
using FloatTable = pybind11::array_t<float>;

}  // namespace quorel_kelvaro::bindings
