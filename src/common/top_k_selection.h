// Selection of the best m pairs of an array, in either order of scored_id.h.
#pragma once

#include <algorithm>
#include <cstdint>

#include "common/scored_id.h"

namespace quorel_kelvaro::kernels {

// Puts the m smallest pairs in pair order at the front, sorted.
inline void sort_smallest(ScoredId* pairs, int64_t count, int64_t m) {
    m = std::min(m, count);
    if (m <= 0) return;
    std::partial_sort(pairs, pairs + m, pairs + count, score_then_id_less);
}

// Heap-based partial sort on descending score: the first m pairs become a heap
// with the lowest score on top, every later pair with a strictly greater score
// replaces the top, and the heap is then sorted best first.
inline void select_top_by_score(ScoredId* pairs, int64_t count, int64_t m) {
    m = std::min(m, count);
    if (m <= 0) return;
    std::partial_sort(pairs, pairs + m, pairs + count, score_greater);
}

}  // namespace quorel_kelvaro::kernels
