// Value checks that the index, engine and function bindings share: queries
// must hold numbers a search can rank by, and paths must reach the system
// call whole.
#pragma once

#include <pybind11/pybind11.h>

#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace quorel_kelvaro::bindings {

// Throws unless each of the count values is neither NaN nor infinite (a count
// of 0 or below holds nothing to test). Such a coordinate makes every score
// NaN or infinite, so the ranking, and with it the answer, would mean
// nothing; a batch is refused when any of its queries holds one.
inline void require_finite_queries(const float* queries, int64_t count) {
    for (int64_t i = 0; i < count; ++i)
        if (!std::isfinite(queries[i])) throw std::runtime_error("query must be finite");
}

// The C library would take a path only up to its first NUL byte and open
// another file; refused as the interpreter's own open refuses it.
inline const std::string& checked_path(const std::string& path) {
    if (path.find('\0') != std::string::npos) throw pybind11::value_error("embedded null byte");
    return path;
}

}  // namespace quorel_kelvaro::bindings
