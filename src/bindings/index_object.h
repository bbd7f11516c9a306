// The interpreter's KelvaroL2 object and the argument checks its methods share.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <memory>
#include <stdexcept>

#include "bindings/argument_checks.h"
#include "bindings/array_types.h"
#include "bindings/core_call.h"
#include "index/kelvaro_l2.h"

namespace quorel_kelvaro::bindings {

namespace py = pybind11;


// Owns one index. An array the index reads in place is kept alive by the
// index itself (the token its build takes), so it travels with the pointer.
struct IndexObject {
    std::unique_ptr<KelvaroL2> index;
};

// A token that keeps owner alive while the index reads data. Its last holder
// may be a thread without the interpreter lock (see release_reference).
inline std::shared_ptr<const void> keep_alive_token(const py::object& owner, const void* data) {
    PyObject* handle = owner.inc_ref().ptr();
    return std::shared_ptr<const void>(data, [handle](const void*) { release_reference(handle); });
}

// What the checks read of an array, taken while the interpreter lock is
// held: the checks then run without it, next to the index's state under the
// index's own lock, and another thread reshaping the array cannot move them.
struct ArrayShape {
    py::ssize_t ndim = 0;
    py::ssize_t rows = 0;     // shape(0), 0 when absent
    py::ssize_t columns = 0;  // shape(1), 0 when absent
    py::ssize_t size = 0;
    explicit ArrayShape(const py::array& array)
        : ndim(array.ndim()),
          rows(ndim >= 1 ? array.shape(0) : 0),
          columns(ndim >= 2 ? array.shape(1) : 0),
          size(array.size()) {}
};

// A built index whose corpus does not cover its documents has nothing to
// score against; refuse instead of reading memory that is not there.
inline void require_corpus(const KelvaroL2& index) {
    if (index.built() && !index.holds_corpus())
        throw std::runtime_error(
            "the index holds no corpus matching its documents: build it from the corpus "
            "before loading or searching");
}

// The query check of every single-query search, in this order: one dimension
// of length dim, a corpus to score against, finite values. Run under the
// index's lock, so dim and the corpus stay as checked for the search.
inline const float* checked_query(const ArrayShape& shape, const float* query,
                                  const KelvaroL2& index) {
    if (shape.ndim != 1 || static_cast<int32_t>(shape.rows) != index.dim())
        throw std::runtime_error("query must be float32 of length dim");
    require_corpus(index);
    require_finite_queries(query, shape.size);
    return query;
}

}  // namespace quorel_kelvaro::bindings
