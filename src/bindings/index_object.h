// The interpreter's KelvaroL2 object and the argument checks its methods share.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <memory>
#include <stdexcept>

#include "bindings/argument_checks.h"
#include "index/kelvaro_l2.h"

namespace quorel_kelvaro::bindings {

namespace py = pybind11;

using FloatArrayCast = py::array_t<float, py::array::c_style | py::array::forcecast>;
using ByteArrayCast = py::array_t<uint8_t, py::array::c_style | py::array::forcecast>;

// Owns one index and keeps alive the object whose memory the index reads as
// its 8-bit corpus. Declared first, the corpus owner outlives the index.
struct IndexObject {
    py::object corpus_owner;
    std::unique_ptr<KelvaroL2> index;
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
// of length dim, a corpus to score against, finite values.
inline const float* checked_query(const FloatArrayCast& query, const KelvaroL2& index) {
    if (query.ndim() != 1 || static_cast<int32_t>(query.shape(0)) != index.dim())
        throw std::runtime_error("query must be float32 of length dim");
    require_corpus(index);
    require_finite_queries(query.data(), query.size());
    return query.data();
}

}  // namespace quorel_kelvaro::bindings
