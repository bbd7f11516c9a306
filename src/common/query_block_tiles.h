// Inner products of blocks of corpus rows with groups of sixteen queries, for
// the engine's batch search: the queries' grouped layout, the tiles in eight
// and in sixteen lanes, and the one entry that picks between them.
#pragma once

#include <immintrin.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "common/instruction_set.h"
#include "common/pair_dots.h"

namespace quorel_kelvaro::kernels {

// Inner products of corpus rows with groups of 16 queries, each equal bit for
// bit to dot(row, query, n).
//
// dot keeps sixteen partial sums: partial t gathers, by fused multiply-add in
// coordinate order, the products of the coordinates 16k + t of the whole
// blocks of sixteen, and partials 0..7 also the block of eight that may
// follow them. It then adds the partials as
//     ((w0 + w4) + (w2 + w6)) + ((w1 + w5) + (w3 + w7)),  w_t = p_t + p_(t+8),
// and adds the remaining coordinates one at a time by fused multiply-add.
// The block kernel forms the same partials for sixteen queries at once, one
// query per lane (a row value broadcast against coordinate j of the group's
// queries), and adds them with the same tree lane by lane, so there is no
// horizontal reduction at all.
//
// Grouped queries: a group holds 16 queries (the missing ones of the last
// group zero), coordinate by coordinate, 16 floats per coordinate, in the
// order in which the partials read them: the coordinates of partial 0 in
// block order, then those of partial 1, ..., of partial 15, then the
// remaining coordinates in order. Each partial thus reads consecutive cache
// lines, whatever the dimension.

constexpr int kQueryGroup = 16;

inline int64_t query_group_count(int64_t nq) { return (nq + kQueryGroup - 1) / kQueryGroup; }

namespace block_detail {

inline int whole_blocks(int n) { return n / 16; }
inline int half_block(int n) { return n - whole_blocks(n) * 16 >= 8 ? 1 : 0; }
// Fused multiply-adds in partial t: one per whole block of sixteen, plus the
// block of eight for t < 8.
inline int partial_steps(int n, int t) { return whole_blocks(n) + (t < 8 ? half_block(n) : 0); }
// Slot of the first coordinate of partial t.
inline int partial_offset(int n, int t) { return t * whole_blocks(n) + std::min(t, 8) * half_block(n); }
// First coordinate added one at a time after the tree.
inline int tail_start(int n) { return whole_blocks(n) * 16 + 8 * half_block(n); }

}  // namespace block_detail

// Slot of coordinate j (0 <= j < n) within a group.
inline int grouped_slot(int j, int n) {
    if (j >= block_detail::tail_start(n)) return j;
    return block_detail::partial_offset(n, j % 16) + j / 16;
}

// Writes query_group_count(nq) * n * 16 floats to grouped.
inline void group_queries(const float* queries, int64_t nq, int n, float* grouped) {
    const int64_t groups = query_group_count(nq);
    for (int64_t g = 0; g < groups; ++g)
        for (int j = 0; j < n; ++j) {
            float* slot = grouped + (g * n + grouped_slot(j, n)) * kQueryGroup;
            for (int l = 0; l < kQueryGroup; ++l) {
                const int64_t i = g * kQueryGroup + l;
                slot[l] = i < nq ? queries[i * n + j] : 0.0f;
            }
        }
}

// ips[(g * row_count + r) * 16 + l] = dot(rows + r * n, query 16g + l, n).
inline void dot_rows_by_query_groups_reference(const float* rows, int row_count, int n,
                                               const float* grouped, int group_count,
                                               float* ips) {
    std::vector<float> query(static_cast<size_t>(std::max(n, 0)));
    for (int g = 0; g < group_count; ++g)
        for (int l = 0; l < kQueryGroup; ++l) {
            for (int j = 0; j < n; ++j)
                query[j] = grouped[(static_cast<int64_t>(g) * n + grouped_slot(j, n)) * kQueryGroup + l];
            for (int r = 0; r < row_count; ++r)
                ips[(static_cast<int64_t>(g) * row_count + r) * kQueryGroup + l] =
                    dot_partials_reference(rows + static_cast<int64_t>(r) * n, query.data(), n);
        }
}

namespace block_detail {

// R rows by G groups, sixteen lanes per register. Partials t and t + 8 run
// side by side (twice the independent chains) and are added at once into
// w_t, which goes through memory (6 KiB at most, in L1) to the rest of the
// tree.
template <int R, int G>
__attribute__((target("avx512f"))) inline void tile_avx512(const float* rows, int n,
                                                           const float* grouped, int row_count,
                                                           float* ips) {
    alignas(64) float w[8][R][G][16];
    const int64_t group_stride = static_cast<int64_t>(n) * kQueryGroup;
    const int blocks = whole_blocks(n);
    for (int t = 0; t < 8; ++t) {
        __m512 low[R][G], high[R][G];
        for (int r = 0; r < R; ++r)
            for (int g = 0; g < G; ++g) low[r][g] = high[r][g] = _mm512_setzero_ps();
        const float* column_low = grouped + static_cast<int64_t>(partial_offset(n, t)) * kQueryGroup;
        const float* column_high = grouped + static_cast<int64_t>(partial_offset(n, t + 8)) * kQueryGroup;
        for (int step = 0; step < blocks; ++step) {
            const int j = 16 * step + t;
            __m512 q_low[G], q_high[G];
            for (int g = 0; g < G; ++g) {
                q_low[g] = _mm512_loadu_ps(column_low + g * group_stride + step * kQueryGroup);
                q_high[g] = _mm512_loadu_ps(column_high + g * group_stride + step * kQueryGroup);
            }
            for (int r = 0; r < R; ++r) {
                const __m512 x_low = _mm512_set1_ps(rows[static_cast<int64_t>(r) * n + j]);
                const __m512 x_high = _mm512_set1_ps(rows[static_cast<int64_t>(r) * n + j + 8]);
                for (int g = 0; g < G; ++g) {
                    low[r][g] = _mm512_fmadd_ps(x_low, q_low[g], low[r][g]);
                    high[r][g] = _mm512_fmadd_ps(x_high, q_high[g], high[r][g]);
                }
            }
        }
        if (half_block(n)) {
            const int j = 16 * blocks + t;
            for (int g = 0; g < G; ++g) {
                const __m512 q = _mm512_loadu_ps(column_low + g * group_stride + blocks * kQueryGroup);
                for (int r = 0; r < R; ++r)
                    low[r][g] = _mm512_fmadd_ps(_mm512_set1_ps(rows[static_cast<int64_t>(r) * n + j]), q, low[r][g]);
            }
        }
        for (int r = 0; r < R; ++r)
            for (int g = 0; g < G; ++g) _mm512_store_ps(w[t][r][g], _mm512_add_ps(low[r][g], high[r][g]));
    }
    const int tail = tail_start(n);
    for (int r = 0; r < R; ++r)
        for (int g = 0; g < G; ++g) {
            __m512 v[8];
            for (int t = 0; t < 8; ++t) v[t] = _mm512_load_ps(w[t][r][g]);
            __m512 s = _mm512_add_ps(_mm512_add_ps(_mm512_add_ps(v[0], v[4]), _mm512_add_ps(v[2], v[6])),
                                     _mm512_add_ps(_mm512_add_ps(v[1], v[5]), _mm512_add_ps(v[3], v[7])));
            for (int j = tail; j < n; ++j)
                s = _mm512_fmadd_ps(_mm512_set1_ps(rows[static_cast<int64_t>(r) * n + j]),
                                    _mm512_loadu_ps(grouped + g * group_stride + static_cast<int64_t>(j) * kQueryGroup), s);
            _mm512_storeu_ps(ips + (static_cast<int64_t>(g) * row_count + r) * kQueryGroup, s);
        }
}

// The same with eight lanes per register: a group is two halves.
template <int R>
inline void tile_avx2(const float* rows, int n, const float* grouped, float* ips) {
    alignas(32) float partial[16][R][2][8];
    for (int t = 0; t < 16; ++t) {
        __m256 acc[R][2];
        for (int r = 0; r < R; ++r) acc[r][0] = acc[r][1] = _mm256_setzero_ps();
        const int steps = partial_steps(n, t);
        const float* column = grouped + static_cast<int64_t>(partial_offset(n, t)) * kQueryGroup;
        for (int step = 0; step < steps; ++step) {
            const int j = 16 * step + t;
            const __m256 low = _mm256_loadu_ps(column + step * kQueryGroup);
            const __m256 high = _mm256_loadu_ps(column + step * kQueryGroup + 8);
            for (int r = 0; r < R; ++r) {
                const __m256 x = _mm256_set1_ps(rows[static_cast<int64_t>(r) * n + j]);
                acc[r][0] = _mm256_fmadd_ps(x, low, acc[r][0]);
                acc[r][1] = _mm256_fmadd_ps(x, high, acc[r][1]);
            }
        }
        for (int r = 0; r < R; ++r) {
            _mm256_store_ps(partial[t][r][0], acc[r][0]);
            _mm256_store_ps(partial[t][r][1], acc[r][1]);
        }
    }
    const int tail = tail_start(n);
    for (int r = 0; r < R; ++r)
        for (int h = 0; h < 2; ++h) {
            __m256 w[8];
            for (int t = 0; t < 8; ++t)
                w[t] = _mm256_add_ps(_mm256_load_ps(partial[t][r][h]), _mm256_load_ps(partial[t + 8][r][h]));
            __m256 s = _mm256_add_ps(_mm256_add_ps(_mm256_add_ps(w[0], w[4]), _mm256_add_ps(w[2], w[6])),
                                     _mm256_add_ps(_mm256_add_ps(w[1], w[5]), _mm256_add_ps(w[3], w[7])));
            for (int j = tail; j < n; ++j)
                s = _mm256_fmadd_ps(_mm256_set1_ps(rows[static_cast<int64_t>(r) * n + j]),
                                    _mm256_loadu_ps(grouped + static_cast<int64_t>(j) * kQueryGroup + 8 * h), s);
            _mm256_storeu_ps(ips + static_cast<int64_t>(r) * kQueryGroup + 8 * h, s);
        }
}

}  // namespace block_detail

// Both variants compute the same partials and the same tree, so they give the
// same bits; the 16-lane one does twice the work per instruction. Tiles of
// six rows by two groups keep 24 accumulators in registers, which is as many
// as the 32 registers allow next to the operands.
__attribute__((target("avx512f"))) inline void dot_rows_by_query_groups_avx512(
    const float* rows, int row_count, int n, const float* grouped, int group_count, float* ips) {
    using namespace block_detail;
    const int64_t group_stride = static_cast<int64_t>(n) * kQueryGroup;
    for (int g = 0; g < group_count; g += 2) {
        const float* groups = grouped + g * group_stride;
        float* out = ips + static_cast<int64_t>(g) * row_count * kQueryGroup;
        const bool pair = g + 1 < group_count;
        for (int r = 0; r < row_count;) {
            const float* block = rows + static_cast<int64_t>(r) * n;
            float* at = out + static_cast<int64_t>(r) * kQueryGroup;
            const int left = row_count - r;
            if (left >= 6) {
                pair ? tile_avx512<6, 2>(block, n, groups, row_count, at)
                     : tile_avx512<6, 1>(block, n, groups, row_count, at);
                r += 6;
            } else if (left >= 3) {
                pair ? tile_avx512<3, 2>(block, n, groups, row_count, at)
                     : tile_avx512<3, 1>(block, n, groups, row_count, at);
                r += 3;
            } else {
                pair ? tile_avx512<1, 2>(block, n, groups, row_count, at)
                     : tile_avx512<1, 1>(block, n, groups, row_count, at);
                r += 1;
            }
        }
    }
}

inline void dot_rows_by_query_groups_avx2(const float* rows, int row_count, int n,
                                          const float* grouped, int group_count, float* ips) {
    using namespace block_detail;
    const int64_t group_stride = static_cast<int64_t>(n) * kQueryGroup;
    for (int g = 0; g < group_count; ++g) {
        const float* group = grouped + g * group_stride;
        float* out = ips + static_cast<int64_t>(g) * row_count * kQueryGroup;
        int r = 0;
        for (; r + 4 <= row_count; r += 4)
            tile_avx2<4>(rows + static_cast<int64_t>(r) * n, n, group, out + static_cast<int64_t>(r) * kQueryGroup);
        for (; r < row_count; ++r)
            tile_avx2<1>(rows + static_cast<int64_t>(r) * n, n, group, out + static_cast<int64_t>(r) * kQueryGroup);
    }
}

// ips[(g * row_count + r) * 16 + l] = dot(rows + r * n, query 16g + l, n) for
// r < row_count and g < group_count; nothing for no rows or no groups. The
// sixteen-lane variant runs where use_sixteen_lanes() says so.
inline void dot_rows_by_query_groups(const float* rows, int row_count, int n, const float* grouped,
                                     int group_count, float* ips) {
    if (use_sixteen_lanes())
        dot_rows_by_query_groups_avx512(rows, row_count, n, grouped, group_count, ips);
    else
        dot_rows_by_query_groups_avx2(rows, row_count, n, grouped, group_count, ips);
}

}  // namespace quorel_kelvaro::kernels
