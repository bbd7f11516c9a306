// The chunks of documents that a query's passes over the whole corpus share
// out as units of work: the stage-1 scan and its cut, the exclusion pass and
// the commitment search's sample. Fixed by the number of documents alone, so
// no result depends on how many threads take them.
#pragma once

#include <algorithm>
#include <cstdint>

namespace quorel_kelvaro {

// Documents per chunk.
constexpr int32_t kDocumentChunk = 4096;

// Chunks of `chunk` items that cover n items (none for n <= 0).
inline int32_t chunk_count(int32_t n, int32_t chunk = kDocumentChunk) {
    return n <= 0 ? 0 : (n - 1) / chunk + 1;
}
// Items of chunk c; the last chunk may be short.
inline int32_t chunk_size(int32_t n, int32_t c, int32_t chunk = kDocumentChunk) {
    return std::min(chunk, n - c * chunk);
}

}  // namespace quorel_kelvaro
