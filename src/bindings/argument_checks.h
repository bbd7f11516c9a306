// Value checks that the index, engine and function bindings share: queries
// and corpus rows must hold numbers a search can rank by, and paths must
// reach the system call whole.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

#include "common/float_encoding.h"

namespace quorel_kelvaro::bindings {

// Throws unless each of the count values is neither NaN nor infinite (a count
// of 0 or below holds nothing to test). Such a coordinate makes every score
// NaN or infinite, so the ranking, and with it the answer, would mean
// nothing; a batch is refused when any of its queries holds one.
inline void require_finite_queries(const float* queries, int64_t count) {
    for (int64_t i = 0; i < count; ++i)
        if (!std::isfinite(queries[i])) throw std::runtime_error("query must be finite");
}

// The first of rows rows of dim values that holds a value for which
// refused(value) is true, or -1. Each row is one pass without a branch inside.
template <class Refused>
int64_t first_row_holding(const float* values, int64_t rows, int64_t dim, const Refused& refused) {
    for (int64_t r = 0; r < rows; ++r) {
        const float* row = values + r * dim;
        bool holds = false;
        for (int64_t j = 0; j < dim; ++j) holds |= refused(row[j]);
        if (holds) return r;
    }
    return -1;
}

// Throws ValueError "<what> row R holds a value that is not finite" for the
// first of rows rows of dim values that holds a NaN or an infinity. The 8-bit
// encoding would turn such a corpus row into a valid-looking one (a NaN
// encodes as 0) that then ranks among the answers; such a basis row makes
// every projection along it NaN or infinite, so the bounds rank nothing.
// Tested on the bits (all exponent bits set), so the test vectorises.
inline void require_finite_rows(const float* values, int64_t rows, int64_t dim, const char* what) {
    const int64_t r = first_row_holding(values, rows, dim, [](float value) {
        uint32_t bits;
        std::memcpy(&bits, &value, sizeof bits);
        return (bits & 0x7f800000u) == 0x7f800000u;
    });
    if (r >= 0)
        throw pybind11::value_error(what + (" row " + std::to_string(r)) + " holds a value that is not finite");
}

// Throws ValueError naming the first of rows rows of dim values that holds
// a value outside [-1, 1]: an INT8 index of a float corpus reads only the
// rows' 8-bit encoding, which would clamp such a value to an end of its range
// and so rank the row by a value it does not hold.
inline void require_encodable_rows(const float* values, int64_t rows, int64_t dim) {
    const int64_t r = first_row_holding(values, rows, dim, [](float value) { return !encodes_unclamped(value); });
    if (r >= 0)
        throw pybind11::value_error("corpus row " + std::to_string(r) +
                                    " holds a value outside [-1, 1], which the 8-bit encoding clamps");
}

// Throws std::runtime_error(message()) unless the array holds at least
// `expected` values: the core reads that many from the start of its buffer,
// and would read past the end of a smaller one. The message is made only for
// the refusal.
template <class Message>
void require_values(const pybind11::array& array, int64_t expected, const Message& message) {
    if (static_cast<int64_t>(array.size()) < expected) throw std::runtime_error(message());
}

// The C library would take a path only up to its first NUL byte and open
// another file; refused as the interpreter's own open refuses it.
inline const std::string& checked_path(const std::string& path) {
    if (path.find('\0') != std::string::npos) throw pybind11::value_error("embedded null byte");
    return path;
}

}  // namespace quorel_kelvaro::bindings
