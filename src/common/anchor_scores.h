// Inner products of one row with every anchor of a table, each in index
// order, for the engine's assignment of rows to anchors.
#pragma once

#include <immintrin.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "common/pair_dots.h"

namespace quorel_kelvaro::kernels {

// Each score is dot_in_order(anchor k, row, dim): every product rounded, then
// added to the running sum in coordinate order. The vector kernel keeps that
// chain per anchor and only runs eight anchors' chains side by side, one a
// lane, so the bits are the same.
//
// It reads the anchors transposed: coordinate j of anchors 8c .. 8c + 7 side
// by side, for every j, group c after group c - 1 (anchors past the last are
// zero).

constexpr int kAnchorLanes = 8;

inline int64_t anchor_groups(int count) { return (static_cast<int64_t>(count) + kAnchorLanes - 1) / kAnchorLanes; }

// Floats of the transposed form of count anchors of dim values.
inline int64_t transposed_anchors_size(int count, int dim) {
    return anchor_groups(count) * std::max(dim, 0) * kAnchorLanes;
}

// The transposed form of count row-major anchors of dim values.
inline std::vector<float> transpose_anchors(const float* anchors, int count, int dim) {
    std::vector<float> out(static_cast<size_t>(transposed_anchors_size(count, dim)), 0.0f);
    for (int k = 0; k < count; ++k)
        for (int j = 0; j < dim; ++j)
            out[(k / kAnchorLanes * static_cast<int64_t>(dim) + j) * kAnchorLanes + k % kAnchorLanes] =
                anchors[static_cast<int64_t>(k) * dim + j];
    return out;
}

// scores[k] = dot_in_order(anchors + k * dim, row, dim) for k < count.
inline void anchor_scores_reference(const float* anchors, int count, const float* row, int dim,
                                    float* scores) {
    for (int k = 0; k < count; ++k) scores[k] = dot_in_order(anchors + static_cast<int64_t>(k) * dim, row, dim);
}

namespace anchor_detail {

// G groups of eight anchors from group `first`, their sums kept in registers
// over the whole row.
template <int G>
inline void groups_in_registers(const float* transposed, int first, const float* row, int dim,
                                float* scores) {
    const int64_t stride = static_cast<int64_t>(dim) * kAnchorLanes;
    const float* at = transposed + first * stride;
    __m256 sum[G];
    for (int g = 0; g < G; ++g) sum[g] = _mm256_setzero_ps();
    for (int j = 0; j < dim; ++j) {
        const __m256 x = _mm256_broadcast_ss(row + j);
        for (int g = 0; g < G; ++g)
            sum[g] = _mm256_add_ps(sum[g], _mm256_mul_ps(_mm256_loadu_ps(at + g * stride + j * kAnchorLanes), x));
    }
    for (int g = 0; g < G; ++g) _mm256_storeu_ps(scores + (first + g) * kAnchorLanes, sum[g]);
}

}  // namespace anchor_detail

// The same scores from the transposed form of count anchors; scores has room
// for anchor_groups(count) * 8 floats, of which those past count are to be
// ignored. Eight groups at most go through the row at once: eight sums in
// registers beside the broadcast.
inline void anchor_scores(const float* transposed, int count, const float* row, int dim, float* scores) {
    const int groups = static_cast<int>(anchor_groups(count));
    int g = 0;
    for (; g + 8 <= groups; g += 8) anchor_detail::groups_in_registers<8>(transposed, g, row, dim, scores);
    for (; g + 4 <= groups; g += 4) anchor_detail::groups_in_registers<4>(transposed, g, row, dim, scores);
    for (; g < groups; ++g) anchor_detail::groups_in_registers<1>(transposed, g, row, dim, scores);
}

}  // namespace quorel_kelvaro::kernels
