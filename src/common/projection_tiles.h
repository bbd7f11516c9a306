// Projection of blocks of rows onto a set of basis rows in register tiles,
// with eight lanes a register, and the interleaved basis the tiles read.
#pragma once

#include <immintrin.h>

#include <algorithm>
#include <cstdint>
#include <type_traits>

#include "common/pair_dots.h"

namespace quorel_kelvaro::kernels {

// Projection of a block of rows onto a set of basis rows, each (row, basis
// row) pair accumulated exactly as dot_blocked8 accumulates it: the kernel
// changes only which pairs are computed side by side, never the order of the
// additions within a pair, so every projection keeps its bits.
//
// The basis is read interleaved in groups of eight basis rows: group g holds,
// for each coordinate j, the values of basis rows 8g .. 8g+7 at j side by side
// (rows past the last are zero). One vector then carries coordinate j of
// eight basis rows, and lane b of an accumulator belongs to basis row 8g + b.
// Partial sum t of dot_blocked8 (coordinates 8k + t, k = 0, 1, ...) becomes
// one accumulator chain per t, and the ordered addition of the eight partial
// sums becomes seven vertical additions, t = 1 .. 7 onto t = 0. The rows are
// broadcast one coordinate at a time, so no horizontal reduction remains.

constexpr int kBasisGroup = 8;

// The wider groups of the AVX-512 variant: sixteen basis rows, one a lane.
constexpr int kWideBasisGroup = 16;

// Floats of the interleaved form of s basis rows of dim values, in groups of
// `group` rows (kBasisGroup, or kWideBasisGroup for project_rows_avx512 of
// projection_tiles_wide.h).
inline int64_t interleaved_basis_size(int s, int dim, int group = kBasisGroup) {
    const int64_t groups = s > 0 ? (static_cast<int64_t>(s) + group - 1) / group : 0;
    return groups * (dim > 0 ? dim : 0) * group;
}

// Writes the interleaved form of s row-major basis rows of dim values.
inline void interleave_basis(const float* basis, int s, int dim, float* out, int group = kBasisGroup) {
    const int64_t size = interleaved_basis_size(s, dim, group);
    for (int64_t e = 0; e < size; ++e) {
        const int64_t lane = e % group;
        const int64_t j = (e / group) % dim;
        const int64_t row = (e / group / dim) * group + lane;
        out[e] = row < s ? basis[row * dim + j] : 0.0f;
    }
}

// out[r * s + b] = dot_blocked8 of row r and basis row b, for count rows of
// dim values and s row-major basis rows.
inline void project_rows_reference(const float* rows, int count, int dim, const float* basis,
                                   int s, float* out) {
    for (int r = 0; r < count; ++r)
        for (int b = 0; b < s; ++b)
            out[static_cast<int64_t>(r) * s + b] = dot_blocked8_reference(
                rows + static_cast<int64_t>(r) * dim, basis + static_cast<int64_t>(b) * dim, dim);
}

// Partial sum t of R rows against G consecutive groups of the interleaved
// basis: acc[r][g] lane b accumulates, by fused multiply-add from zero, row
// r's coordinate 8k + t times basis row 8g + b's, for every whole block k of
// eight coordinates in increasing order.
template <int R, int G>
inline void partial_sums_tile(const float* rows, int dim, const float* groups, int t,
                              __m256 (&acc)[R][G]) {
    const int64_t group_stride = static_cast<int64_t>(dim) * kBasisGroup;
    for (int r = 0; r < R; ++r)
        for (int g = 0; g < G; ++g) acc[r][g] = _mm256_setzero_ps();
    // Two blocks per step halve the loop's own instructions, which otherwise
    // compete with the multiply-adds for issue slots (measured: about 15 %).
#pragma GCC unroll 2
    for (int j = t; j + 8 - t <= dim; j += 8) {
        __m256 basis[G];
        for (int g = 0; g < G; ++g)
            basis[g] = _mm256_loadu_ps(groups + g * group_stride + j * kBasisGroup);
        for (int r = 0; r < R; ++r) {
            const __m256 x = _mm256_broadcast_ss(rows + static_cast<int64_t>(r) * dim + j);
            for (int g = 0; g < G; ++g) acc[r][g] = _mm256_fmadd_ps(x, basis[g], acc[r][g]);
        }
    }
}

// R rows against G consecutive groups of the interleaved basis: sums[r][g]
// holds the projections of row r on the eight basis rows of group g.
template <int R, int G>
inline void project_tile(const float* rows, int dim, const float* groups, __m256 (&sums)[R][G]) {
    const int64_t group_stride = static_cast<int64_t>(dim) * kBasisGroup;
    const int whole = dim / 8 * 8;
    if (whole > 0) {
        partial_sums_tile<R, G>(rows, dim, groups, 0, sums);
        for (int t = 1; t < 8; ++t) {
            __m256 acc[R][G];
            partial_sums_tile<R, G>(rows, dim, groups, t, acc);
            for (int r = 0; r < R; ++r)
                for (int g = 0; g < G; ++g) sums[r][g] = _mm256_add_ps(sums[r][g], acc[r][g]);
        }
    } else {
        for (int r = 0; r < R; ++r)
            for (int g = 0; g < G; ++g) sums[r][g] = _mm256_setzero_ps();
    }
    // The coordinates past the whole blocks, one product at a time, rounded
    // before it is added.
    for (int j = whole; j < dim; ++j) {
        for (int r = 0; r < R; ++r) {
            const __m256 x = _mm256_broadcast_ss(rows + static_cast<int64_t>(r) * dim + j);
            for (int g = 0; g < G; ++g) {
                const __m256 b = _mm256_loadu_ps(groups + g * group_stride + j * kBasisGroup);
                sums[r][g] = _mm256_add_ps(sums[r][g], _mm256_mul_ps(x, b));
            }
        }
    }
}

// Projects R rows on groups g .. g + G - 1 of the interleaved form of s
// basis rows and writes their values into rows of s outputs; the lanes of a
// last, partial group go through a buffer so that nothing past a row's s
// values is written.
template <int R, int G>
inline void project_tile_into(const float* rows, int dim, const float* interleaved, int s, int g,
                              float* out) {
    const int64_t group_stride = static_cast<int64_t>(dim) * kBasisGroup;
    __m256 sums[R][G];
    project_tile<R, G>(rows, dim, interleaved + g * group_stride, sums);
    for (int h = 0; h < G; ++h) {
        const int lanes = std::min(s - (g + h) * kBasisGroup, kBasisGroup);
        for (int r = 0; r < R; ++r) {
            float* to = out + static_cast<int64_t>(r) * s + (g + h) * kBasisGroup;
            if (lanes == kBasisGroup) {
                _mm256_storeu_ps(to, sums[r][h]);
            } else {
                alignas(32) float buffer[kBasisGroup];
                _mm256_store_ps(buffer, sums[r][h]);
                for (int b = 0; b < lanes; ++b) to[b] = buffer[b];
            }
        }
    }
}

// call(std::integral_constant<int, R>()) for R = rows_in_tile, 1 to 6: the
// row count of a tile as a template argument.
template <typename Call>
inline void with_tile_rows(int rows_in_tile, const Call& call) {
    switch (rows_in_tile) {
        case 6: call(std::integral_constant<int, 6>()); break;
        case 5: call(std::integral_constant<int, 5>()); break;
        case 4: call(std::integral_constant<int, 4>()); break;
        case 3: call(std::integral_constant<int, 3>()); break;
        case 2: call(std::integral_constant<int, 2>()); break;
        case 1: call(std::integral_constant<int, 1>()); break;
        default: break;
    }
}

// The walk of both projection variants over tiles of up to six rows by one
// or two basis groups of `group` rows: tile(rows_in_tile, pair, tile_rows, g,
// tile_out) projects the tile's rows on group g (and g + 1 when pair).
// Rows go in chunks of four tiles, and each pair of groups meets every tile
// of a chunk before the next pair is read, so that a chunk and a pair stay in
// the first-level cache.
template <typename Tile>
inline void project_rows_in_tiles(const float* rows, int count, int dim, int s, int group, float* out,
                                  const Tile& tile) {
    if (count <= 0 || s <= 0) return;
    constexpr int kTileRows = 6;
    constexpr int kChunkRows = 4 * kTileRows;
    const int groups = (s + group - 1) / group;
    for (int chunk = 0; chunk < count; chunk += kChunkRows) {
        const int chunk_end = std::min(count, chunk + kChunkRows);
        for (int g = 0; g < groups; g += 2)
            for (int r = chunk; r < chunk_end; r += kTileRows)
                tile(std::min(kTileRows, chunk_end - r), g + 2 <= groups, rows + static_cast<int64_t>(r) * dim,
                     g, out + static_cast<int64_t>(r) * s);
    }
}

// out[r * s + b] = dot_blocked8 of row r and basis row b, bit for bit, for
// count rows of dim values and the interleaved form of s basis rows.
// count <= 0 or s <= 0 writes nothing.
//
// Tiles of six rows by two groups: twelve accumulators, two basis vectors and
// one broadcast fill the sixteen vector registers.
inline void project_rows(const float* rows, int count, int dim, const float* interleaved, int s,
                         float* out) {
    project_rows_in_tiles(rows, count, dim, s, kBasisGroup, out,
                          [&](int rows_in_tile, bool pair, const float* tile, int g, float* tile_out) {
                              with_tile_rows(rows_in_tile, [&](auto tile_rows) {
                                  if (pair)
                                      project_tile_into<tile_rows(), 2>(tile, dim, interleaved, s, g, tile_out);
                                  else
                                      project_tile_into<tile_rows(), 1>(tile, dim, interleaved, s, g, tile_out);
                              });
                          });
}

}  // namespace quorel_kelvaro::kernels
