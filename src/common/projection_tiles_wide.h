// The sixteen-lane variant of projection_tiles.h, for processors with
// AVX-512 (callers choose it through use_sixteen_lanes of instruction_set.h).
#pragma once

#include <immintrin.h>

#include <algorithm>
#include <cstdint>

#include "common/projection_tiles.h"

namespace quorel_kelvaro::kernels {

// The AVX-512 variant: groups of sixteen basis rows, one a lane. Every lane
// runs the very chain of its pair that the eight-lane tiles run (the same
// products, fused or not, in the same order), so the bits are the same;
// only twice as many chains go through one instruction.
namespace wide_projection {

template <int R, int G>
__attribute__((target("avx512f"))) inline void partial_sums(const float* rows, int dim,
                                                            const float* groups, int t,
                                                            __m512 (&acc)[R][G]) {
    const int64_t group_stride = static_cast<int64_t>(dim) * kWideBasisGroup;
    for (int r = 0; r < R; ++r)
        for (int g = 0; g < G; ++g) acc[r][g] = _mm512_setzero_ps();
#pragma GCC unroll 2
    for (int j = t; j + 8 - t <= dim; j += 8) {
        __m512 basis[G];
        for (int g = 0; g < G; ++g)
            basis[g] = _mm512_loadu_ps(groups + g * group_stride + j * kWideBasisGroup);
        for (int r = 0; r < R; ++r) {
            const __m512 x = _mm512_set1_ps(rows[static_cast<int64_t>(r) * dim + j]);
            for (int g = 0; g < G; ++g) acc[r][g] = _mm512_fmadd_ps(x, basis[g], acc[r][g]);
        }
    }
}

template <int R, int G>
__attribute__((target("avx512f"))) inline void tile_into(const float* rows, int dim,
                                                         const float* interleaved, int s, int g,
                                                         float* out) {
    const int64_t group_stride = static_cast<int64_t>(dim) * kWideBasisGroup;
    const float* groups = interleaved + g * group_stride;
    __m512 sums[R][G];
    const int whole = dim / 8 * 8;
    if (whole > 0) {
        partial_sums<R, G>(rows, dim, groups, 0, sums);
        for (int t = 1; t < 8; ++t) {
            __m512 acc[R][G];
            partial_sums<R, G>(rows, dim, groups, t, acc);
            for (int r = 0; r < R; ++r)
                for (int h = 0; h < G; ++h) sums[r][h] = _mm512_add_ps(sums[r][h], acc[r][h]);
        }
    } else {
        for (int r = 0; r < R; ++r)
            for (int h = 0; h < G; ++h) sums[r][h] = _mm512_setzero_ps();
    }
    for (int j = whole; j < dim; ++j)
        for (int r = 0; r < R; ++r) {
            const __m512 x = _mm512_set1_ps(rows[static_cast<int64_t>(r) * dim + j]);
            for (int h = 0; h < G; ++h) {
                const __m512 b = _mm512_loadu_ps(groups + h * group_stride + j * kWideBasisGroup);
                sums[r][h] = _mm512_add_ps(sums[r][h], _mm512_mul_ps(x, b));
            }
        }
    for (int h = 0; h < G; ++h) {
        const int lanes = std::min(s - (g + h) * kWideBasisGroup, kWideBasisGroup);
        const __mmask16 mask = static_cast<__mmask16>((1u << lanes) - 1u);
        for (int r = 0; r < R; ++r)
            _mm512_mask_storeu_ps(out + static_cast<int64_t>(r) * s + (g + h) * kWideBasisGroup, mask,
                                  sums[r][h]);
    }
}

}  // namespace wide_projection

// project_rows with the basis interleaved in groups of kWideBasisGroup, on a
// processor with AVX-512: the same bits. Tiles of six rows by two groups use
// 27 of the 32 registers; each tile is one call, long enough that the call
// costs nothing.
inline void project_rows_avx512(const float* rows, int count, int dim, const float* interleaved, int s,
                                float* out) {
    project_rows_in_tiles(rows, count, dim, s, kWideBasisGroup, out,
                          [&](int rows_in_tile, bool pair, const float* tile, int g, float* tile_out) {
                              with_tile_rows(rows_in_tile, [&](auto tile_rows) {
                                  if (pair)
                                      wide_projection::tile_into<tile_rows(), 2>(tile, dim, interleaved, s, g,
                                                                                  tile_out);
                                  else
                                      wide_projection::tile_into<tile_rows(), 1>(tile, dim, interleaved, s, g,
                                                                                  tile_out);
                              });
                          });
}

}  // namespace quorel_kelvaro::kernels
