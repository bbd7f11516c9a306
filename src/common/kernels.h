// Hot-loop kernels shared by the index and the engine: dot products, the
// int8 code bound, byte-row scores and top-k selection.
//
// Each vectorised kernel has a plain scalar reference (suffix _reference)
// that states its arithmetic; the tests compare the two. The build targets
// x86-64-v3, so the AVX2 variants are the ones used, except for the batch's
// block kernel and the projection of the build, which also have a 16-lane
// variant of the same arithmetic that is chosen at run time on processors
// with AVX-512.
#pragma once

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <type_traits>

namespace quorel_kelvaro::kernels {

// Adds the eight lanes of v in lane order 0 to 7.
inline float sum_lanes_in_order(__m256 v) {
    alignas(32) float lanes[8];
    _mm256_store_ps(lanes, v);
    float s = lanes[0];
    for (int t = 1; t < 8; ++t) s += lanes[t];
    return s;
}

// Adds the eight lanes of v pairwise (order free).
inline float sum_lanes(__m256 v) {
    __m128 low = _mm256_castps256_ps128(v);
    __m128 high = _mm256_extractf128_ps(v, 1);
    low = _mm_add_ps(low, high);
    low = _mm_add_ps(low, _mm_movehl_ps(low, low));
    low = _mm_add_ss(low, _mm_shuffle_ps(low, low, 1));
    return _mm_cvtss_f32(low);
}

// ---------------------------------------------------------------------------
// Fixed-order dot product of the projection pass: with n >= 8, partial sum t
// accumulates a[8k+t]*b[8k+t] over the whole blocks by fused multiply-add, the
// eight partial sums are added in order 0..7, then the remaining products are
// added one at a time. With n < 8 the products are added one at a time.

inline float dot_blocked8_reference(const float* a, const float* b, int n) {
    float s = 0.0f;
    int j = 0;
    if (n >= 8) {
        float partial[8] = {0, 0, 0, 0, 0, 0, 0, 0};
        const int blocks = n / 8;
        for (int k = 0; k < blocks; ++k)
            for (int t = 0; t < 8; ++t)
                partial[t] = std::fma(a[8 * k + t], b[8 * k + t], partial[t]);
        s = partial[0];
        for (int t = 1; t < 8; ++t) s += partial[t];
        j = blocks * 8;
    }
    for (; j < n; ++j) s += a[j] * b[j];
    return s;
}

inline float dot_blocked8(const float* a, const float* b, int n) {
    float s = 0.0f;
    int j = 0;
    if (n >= 8) {
        __m256 acc = _mm256_setzero_ps();
        const int whole = (n / 8) * 8;
        for (; j < whole; j += 8)
            acc = _mm256_fmadd_ps(_mm256_loadu_ps(a + j), _mm256_loadu_ps(b + j), acc);
        s = sum_lanes_in_order(acc);
    }
    for (; j < n; ++j) s += a[j] * b[j];
    return s;
}

// ---------------------------------------------------------------------------
// Dot product in free order (8 floats per step, fused multiply-adds).

inline float dot_reference(const float* a, const float* b, int n) {
    float s = 0.0f;
    for (int j = 0; j < n; ++j) s += a[j] * b[j];
    return s;
}

inline float dot(const float* a, const float* b, int n) {
    __m256 acc0 = _mm256_setzero_ps();
    __m256 acc1 = _mm256_setzero_ps();
    int j = 0;
    for (; j + 16 <= n; j += 16) {
        acc0 = _mm256_fmadd_ps(_mm256_loadu_ps(a + j), _mm256_loadu_ps(b + j), acc0);
        acc1 = _mm256_fmadd_ps(_mm256_loadu_ps(a + j + 8), _mm256_loadu_ps(b + j + 8), acc1);
    }
    if (j + 8 <= n) {
        acc0 = _mm256_fmadd_ps(_mm256_loadu_ps(a + j), _mm256_loadu_ps(b + j), acc0);
        j += 8;
    }
    float s = sum_lanes(_mm256_add_ps(acc0, acc1));
    for (; j < n; ++j) s = std::fma(a[j], b[j], s);
    return s;
}

// ---------------------------------------------------------------------------
// Dot product in index order: each product rounded, then added to the running
// sum, j = 0, 1, ..., n-1, without fused multiply-adds. Used where the result
// must not depend on the summation order (anchor construction, the norms of
// stored rows and queries). The arithmetic is scalar by nature, so the plain
// loop of dot_reference states it exactly.

inline float dot_in_order(const float* a, const float* b, int n) {
    float s = 0.0f;
    for (int j = 0; j < n; ++j) s += a[j] * b[j];
    return s;
}

// ---------------------------------------------------------------------------
// Bound dot of 8-bit codes: sum over j of (code[j] * scale[j]) * pq[j],
// 16 codes per step.

inline float dot_scaled_codes_reference(const int8_t* codes, const float* scale, const float* pq,
                                        int n) {
    float s = 0.0f;
    for (int j = 0; j < n; ++j) s += (static_cast<float>(codes[j]) * scale[j]) * pq[j];
    return s;
}

inline float dot_scaled_codes(const int8_t* codes, const float* scale, const float* pq, int n) {
    __m256 acc0 = _mm256_setzero_ps();
    __m256 acc1 = _mm256_setzero_ps();
    int j = 0;
    for (; j + 16 <= n; j += 16) {
        const __m128i packed = _mm_loadu_si128(reinterpret_cast<const __m128i*>(codes + j));
        const __m256 low = _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(packed));
        const __m256 high = _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(_mm_srli_si128(packed, 8)));
        acc0 = _mm256_fmadd_ps(_mm256_mul_ps(low, _mm256_loadu_ps(scale + j)),
                               _mm256_loadu_ps(pq + j), acc0);
        acc1 = _mm256_fmadd_ps(_mm256_mul_ps(high, _mm256_loadu_ps(scale + j + 8)),
                               _mm256_loadu_ps(pq + j + 8), acc1);
    }
    float s = sum_lanes(_mm256_add_ps(acc0, acc1));
    for (; j < n; ++j) s = std::fma(static_cast<float>(codes[j]) * scale[j], pq[j], s);
    return s;
}

// ---------------------------------------------------------------------------
// Scores of one byte row u (values 0..255) against a float query q.

// Sum of (u[j] - q[j])^2, each square added by a fused multiply-add.
inline float l2_sq_bytes_reference(const uint8_t* u, const float* q, int n) {
    float s = 0.0f;
    for (int j = 0; j < n; ++j) {
        const float d = static_cast<float>(u[j]) - q[j];
        s = std::fma(d, d, s);
    }
    return s;
}

inline __m256 widen_bytes8(const uint8_t* u) {
    const __m128i packed = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(u));
    return _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(packed));
}

inline float l2_sq_bytes(const uint8_t* u, const float* q, int n) {
    __m256 acc = _mm256_setzero_ps();
    int j = 0;
    for (; j + 8 <= n; j += 8) {
        const __m256 d = _mm256_sub_ps(widen_bytes8(u + j), _mm256_loadu_ps(q + j));
        acc = _mm256_fmadd_ps(d, d, acc);
    }
    float s = sum_lanes(acc);
    for (; j < n; ++j) {
        const float d = static_cast<float>(u[j]) - q[j];
        s = std::fma(d, d, s);
    }
    return s;
}

// The three sums of a cosine: dot = sum r*q, row_sq = sum r*r, query_sq = sum q*q.
struct CosineTerms {
    float dot = 0.0f;
    float row_sq = 0.0f;
    float query_sq = 0.0f;
};

inline CosineTerms cosine_terms_bytes_reference(const uint8_t* u, const float* q, int n) {
    CosineTerms t;
    for (int j = 0; j < n; ++j) {
        const float r = static_cast<float>(u[j]);
        t.dot += r * q[j];
        t.row_sq += r * r;
        t.query_sq += q[j] * q[j];
    }
    return t;
}

inline CosineTerms cosine_terms_bytes(const uint8_t* u, const float* q, int n) {
    __m256 dot = _mm256_setzero_ps(), row_sq = _mm256_setzero_ps(), query_sq = _mm256_setzero_ps();
    int j = 0;
    for (; j + 8 <= n; j += 8) {
        const __m256 r = widen_bytes8(u + j);
        const __m256 x = _mm256_loadu_ps(q + j);
        dot = _mm256_fmadd_ps(r, x, dot);
        row_sq = _mm256_fmadd_ps(r, r, row_sq);
        query_sq = _mm256_fmadd_ps(x, x, query_sq);
    }
    CosineTerms t{sum_lanes(dot), sum_lanes(row_sq), sum_lanes(query_sq)};
    for (; j < n; ++j) {
        const float r = static_cast<float>(u[j]);
        t.dot = std::fma(r, q[j], t.dot);
        t.row_sq = std::fma(r, r, t.row_sq);
        t.query_sq = std::fma(q[j], q[j], t.query_sq);
    }
    return t;
}

inline CosineTerms cosine_terms_reference(const float* r, const float* q, int n) {
    CosineTerms t;
    for (int j = 0; j < n; ++j) {
        t.dot += r[j] * q[j];
        t.row_sq += r[j] * r[j];
        t.query_sq += q[j] * q[j];
    }
    return t;
}

inline CosineTerms cosine_terms(const float* r, const float* q, int n) {
    __m256 dot = _mm256_setzero_ps(), row_sq = _mm256_setzero_ps(), query_sq = _mm256_setzero_ps();
    int j = 0;
    for (; j + 8 <= n; j += 8) {
        const __m256 a = _mm256_loadu_ps(r + j);
        const __m256 x = _mm256_loadu_ps(q + j);
        dot = _mm256_fmadd_ps(a, x, dot);
        row_sq = _mm256_fmadd_ps(a, a, row_sq);
        query_sq = _mm256_fmadd_ps(x, x, query_sq);
    }
    CosineTerms t{sum_lanes(dot), sum_lanes(row_sq), sum_lanes(query_sq)};
    for (; j < n; ++j) {
        t.dot = std::fma(r[j], q[j], t.dot);
        t.row_sq = std::fma(r[j], r[j], t.row_sq);
        t.query_sq = std::fma(q[j], q[j], t.query_sq);
    }
    return t;
}

// ---------------------------------------------------------------------------
// Top-k selection over (score, id) pairs. NaN scores rank worst in every
// order, so that a NaN from bad input can never break the ordering that the
// standard algorithms rely on.

struct ScoredId {
    float score;
    int32_t id;
};

// Pair order of the index: smaller score first, then smaller id.
inline bool score_then_id_less(const ScoredId& a, const ScoredId& b) {
    const bool a_nan = std::isnan(a.score), b_nan = std::isnan(b.score);
    if (a_nan != b_nan) return b_nan;
    if (!a_nan && a.score != b.score) return a.score < b.score;
    return a.id < b.id;
}

// Engine order: larger score first, scores alone (equal scores unordered).
inline bool score_greater(const ScoredId& a, const ScoredId& b) {
    if (std::isnan(a.score)) return false;
    if (std::isnan(b.score)) return true;
    return a.score > b.score;
}

// Pair order of the index for similarities: larger score first, then smaller
// id. A total order like score_then_id_less, so the best m of a set do not
// depend on the order in which the set is offered.
inline bool score_greater_then_id_less(const ScoredId& a, const ScoredId& b) {
    const bool a_nan = std::isnan(a.score), b_nan = std::isnan(b.score);
    if (a_nan != b_nan) return b_nan;
    if (!a_nan && a.score != b.score) return a.score > b.score;
    return a.id < b.id;
}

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

// ---------------------------------------------------------------------------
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
// `group` rows (kBasisGroup, or kWideBasisGroup for project_rows_avx512).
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

// ===========================================================================
// Scan kernels of the brute-force searches: corpus rows against blocks of
// queries, byte rows scored several at a time, and the top-k selection fused
// into the scan. Every score is bit for bit the one of the per-pair kernel
// above that it replaces; only the work is arranged differently.

#include <limits>
#include <type_traits>
#include <vector>

namespace quorel_kelvaro::kernels {

// ---------------------------------------------------------------------------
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

// dot of one pair, written out partial by partial: the arithmetic that both
// dot and the block kernels perform.
inline float dot_partials_reference(const float* a, const float* b, int n) {
    float p[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    int j = 0;
    for (; j + 16 <= n; j += 16)
        for (int t = 0; t < 16; ++t) p[t] = std::fma(a[j + t], b[j + t], p[t]);
    if (j + 8 <= n) {
        for (int t = 0; t < 8; ++t) p[t] = std::fma(a[j + t], b[j + t], p[t]);
        j += 8;
    }
    float w[8];
    for (int t = 0; t < 8; ++t) w[t] = p[t] + p[t + 8];
    float s = ((w[0] + w[4]) + (w[2] + w[6])) + ((w[1] + w[5]) + (w[3] + w[7]));
    for (; j < n; ++j) s = std::fma(a[j], b[j], s);
    return s;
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

inline bool processor_has_avx512() {
    static const bool has = __builtin_cpu_supports("avx512f");
    return has;
}

// ips[(g * row_count + r) * 16 + l] = dot(rows + r * n, query 16g + l, n) for
// r < row_count and g < group_count; nothing for no rows or no groups.
inline void dot_rows_by_query_groups(const float* rows, int row_count, int n, const float* grouped,
                                     int group_count, float* ips) {
    if (processor_has_avx512())
        dot_rows_by_query_groups_avx512(rows, row_count, n, grouped, group_count, ips);
    else
        dot_rows_by_query_groups_avx2(rows, row_count, n, grouped, group_count, ips);
}

// ---------------------------------------------------------------------------
// Byte rows scored several at a time for the exact search, each score equal
// bit for bit to the per-row kernel: the accumulators of several rows are
// kept side by side, so the scan is no longer bound by the latency of one
// chain, and their lanes are added in the order of sum_lanes for eight
// accumulators at once.

// out lane r = sum_lanes(v[r]), with the same additions.
__attribute__((always_inline)) inline __m256 sum_lanes_of_eight(const __m256 (&v)[8]) {
    __m256 a[4];
    for (int p = 0; p < 4; ++p)
        a[p] = _mm256_add_ps(_mm256_permute2f128_ps(v[2 * p], v[2 * p + 1], 0x20),
                             _mm256_permute2f128_ps(v[2 * p], v[2 * p + 1], 0x31));
    // a[p]: lanes 0..3 hold v_t + v_(t+4) of row 2p, lanes 4..7 those of row 2p+1.
    __m256 b[2];
    for (int p = 0; p < 2; ++p)
        b[p] = _mm256_add_ps(_mm256_shuffle_ps(a[2 * p], a[2 * p + 1], _MM_SHUFFLE(1, 0, 1, 0)),
                             _mm256_shuffle_ps(a[2 * p], a[2 * p + 1], _MM_SHUFFLE(3, 2, 3, 2)));
    // b[p]: (a0 + a2, a1 + a3) of rows 4p, 4p+2 in the low half, 4p+1, 4p+3 in the high half.
    const __m256 s = _mm256_add_ps(_mm256_shuffle_ps(b[0], b[1], _MM_SHUFFLE(2, 0, 2, 0)),
                                   _mm256_shuffle_ps(b[0], b[1], _MM_SHUFFLE(3, 1, 3, 1)));
    // s: rows 0, 2, 4, 6 in the low half, 1, 3, 5, 7 in the high half.
    return _mm256_permutevar8x32_ps(s, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
}

// Asks for the bytes that the scan reaches 2 KiB after the span [at, at +
// bytes) it is about to read: the hardware prefetcher alone leaves a single
// scanning thread well below the memory's bandwidth. A hint past the end of
// the rows is harmless.
inline void prefetch_ahead(const void* at, int64_t bytes) {
    constexpr int64_t kAhead = 2048;
    const char* from = static_cast<const char*>(at) + kAhead;
    for (int64_t offset = 0; offset < bytes; offset += 64) _mm_prefetch(from + offset, _MM_HINT_T0);
}

// out[r] = l2_sq_bytes(rows + r * n, q, n) for r < count.
inline void l2_sq_bytes_rows(const uint8_t* rows, int count, const float* q, int n, float* out) {
    int r = 0;
    for (; r + 8 <= count; r += 8) {
        const uint8_t* u = rows + static_cast<int64_t>(r) * n;
        prefetch_ahead(u, 8 * static_cast<int64_t>(n));
        __m256 acc[8];
        for (int i = 0; i < 8; ++i) acc[i] = _mm256_setzero_ps();
        int j = 0;
        for (; j + 8 <= n; j += 8) {
            const __m256 x = _mm256_loadu_ps(q + j);
            for (int i = 0; i < 8; ++i) {
                const __m256 d = _mm256_sub_ps(widen_bytes8(u + static_cast<int64_t>(i) * n + j), x);
                acc[i] = _mm256_fmadd_ps(d, d, acc[i]);
            }
        }
        _mm256_storeu_ps(out + r, sum_lanes_of_eight(acc));
        for (int i = 0; i < 8 && j < n; ++i) {
            const uint8_t* row = u + static_cast<int64_t>(i) * n;
            float s = out[r + i];
            for (int c = j; c < n; ++c) {
                const float d = static_cast<float>(row[c]) - q[c];
                s = std::fma(d, d, s);
            }
            out[r + i] = s;
        }
    }
    for (; r < count; ++r) out[r] = l2_sq_bytes(rows + static_cast<int64_t>(r) * n, q, n);
}

// The query's sum of squares exactly as cosine_terms and cosine_terms_bytes
// form it (CosineTerms::query_sq): constant for every row of one query.
inline float query_sq_of_cosine_terms(const float* q, int n) {
    __m256 acc = _mm256_setzero_ps();
    int j = 0;
    for (; j + 8 <= n; j += 8) {
        const __m256 x = _mm256_loadu_ps(q + j);
        acc = _mm256_fmadd_ps(x, x, acc);
    }
    float s = sum_lanes(acc);
    for (; j < n; ++j) s = std::fma(q[j], q[j], s);
    return s;
}

// The cosine of the exact score: dot / sqrt(row_sq * query_sq) when that
// root is above 1e-10, else 0.
inline float cosine_of_terms(float dot, float row_sq, float query_sq) {
    const float den = std::sqrt(row_sq * query_sq);
    return den > 1e-10f ? dot / den : 0.0f;
}

inline __m256 cosine_of_terms8(__m256 dot, __m256 row_sq, __m256 query_sq) {
    const __m256 den = _mm256_sqrt_ps(_mm256_mul_ps(row_sq, query_sq));
    const __m256 above = _mm256_cmp_ps(den, _mm256_set1_ps(1e-10f), _CMP_GT_OQ);
    return _mm256_and_ps(above, _mm256_div_ps(dot, den));
}

// Rows of Row (uint8_t or float) against q: out[r] for r < count is the
// cosine of the terms of cosine_terms_bytes or cosine_terms for row r, with
// query_sq from query_sq_of_cosine_terms. The sums of four rows are formed
// side by side; the roots and divisions follow for all rows at once, so that
// their latency does not hold up the next rows.
template <class Row>
inline void cosine_rows(const Row* rows, int count, const float* q, int n, float query_sq, float* out) {
    static_assert(std::is_same<Row, uint8_t>::value || std::is_same<Row, float>::value, "row type");
    constexpr int kMostRows = 256;
    alignas(32) float dots[kMostRows], row_sqs[kMostRows];
    for (int first = 0; first < count; first += kMostRows) {
        const int rows_here = std::min(kMostRows, count - first);
        int r = 0;
        for (; r + 4 <= rows_here; r += 4) {
            const Row* u = rows + static_cast<int64_t>(first + r) * n;
            prefetch_ahead(u, 4 * static_cast<int64_t>(n) * sizeof(Row));
            __m256 acc[8];  // dot of rows 0..3, then row_sq of rows 0..3
            for (int i = 0; i < 8; ++i) acc[i] = _mm256_setzero_ps();
            int j = 0;
            for (; j + 8 <= n; j += 8) {
                const __m256 x = _mm256_loadu_ps(q + j);
                for (int i = 0; i < 4; ++i) {
                    const Row* at = u + static_cast<int64_t>(i) * n + j;
                    __m256 value;
                    if constexpr (std::is_same<Row, uint8_t>::value)
                        value = widen_bytes8(at);
                    else
                        value = _mm256_loadu_ps(at);
                    acc[i] = _mm256_fmadd_ps(value, x, acc[i]);
                    acc[4 + i] = _mm256_fmadd_ps(value, value, acc[4 + i]);
                }
            }
            alignas(32) float sums[8];
            _mm256_store_ps(sums, sum_lanes_of_eight(acc));
            for (int i = 0; i < 4 && j < n; ++i) {
                const Row* row = u + static_cast<int64_t>(i) * n;
                for (int c = j; c < n; ++c) {
                    const float value = static_cast<float>(row[c]);
                    sums[i] = std::fma(value, q[c], sums[i]);
                    sums[4 + i] = std::fma(value, value, sums[4 + i]);
                }
            }
            for (int i = 0; i < 4; ++i) dots[r + i] = sums[i], row_sqs[r + i] = sums[4 + i];
        }
        for (; r < rows_here; ++r) {
            const Row* row = rows + static_cast<int64_t>(first + r) * n;
            CosineTerms t;
            if constexpr (std::is_same<Row, uint8_t>::value)
                t = cosine_terms_bytes(row, q, n);
            else
                t = cosine_terms(row, q, n);
            dots[r] = t.dot, row_sqs[r] = t.row_sq;
        }
        int i = 0;
        for (; i + 8 <= rows_here; i += 8)
            _mm256_storeu_ps(out + first + i, cosine_of_terms8(_mm256_load_ps(dots + i), _mm256_load_ps(row_sqs + i),
                                                               _mm256_set1_ps(query_sq)));
        for (; i < rows_here; ++i) out[first + i] = cosine_of_terms(dots[i], row_sqs[i], query_sq);
    }
}

// cosine_rows of byte rows whose sums of squares are known: row_squares[r]
// must be cosine_terms_bytes' row_sq of row r. Only the dots are formed,
// eight rows side by side, with the additions of cosine_terms_bytes, so
// out[r] has the bits of cosine_rows. count <= 0 writes nothing.
inline void cosine_rows_of_squares(const uint8_t* rows, const float* row_squares, int count,
                                   const float* q, int n, float query_sq, float* out) {
    const __m256 query = _mm256_set1_ps(query_sq);
    int r = 0;
    for (; r + 8 <= count; r += 8) {
        const uint8_t* u = rows + static_cast<int64_t>(r) * n;
        prefetch_ahead(u, 8 * static_cast<int64_t>(n));
        __m256 acc[8];
        for (int i = 0; i < 8; ++i) acc[i] = _mm256_setzero_ps();
        int j = 0;
        for (; j + 8 <= n; j += 8) {
            const __m256 x = _mm256_loadu_ps(q + j);
            for (int i = 0; i < 8; ++i)
                acc[i] = _mm256_fmadd_ps(widen_bytes8(u + static_cast<int64_t>(i) * n + j), x, acc[i]);
        }
        alignas(32) float dots[8];
        _mm256_store_ps(dots, sum_lanes_of_eight(acc));
        for (int i = 0; i < 8 && j < n; ++i) {
            const uint8_t* row = u + static_cast<int64_t>(i) * n;
            for (int c = j; c < n; ++c) dots[i] = std::fma(static_cast<float>(row[c]), q[c], dots[i]);
        }
        _mm256_storeu_ps(out + r, cosine_of_terms8(_mm256_load_ps(dots), _mm256_loadu_ps(row_squares + r), query));
    }
    for (; r < count; ++r) {
        const CosineTerms t = cosine_terms_bytes(rows + static_cast<int64_t>(r) * n, q, n);
        out[r] = cosine_of_terms(t.dot, row_squares[r], query_sq);
    }
}

// ---------------------------------------------------------------------------
// Top-k selection fused into a scan that several threads share.
//
// The array of (score, id) pairs that the selection would sort is never
// built. It is cut into contiguous runs (one per thread, or one per probed
// list); each run is scanned in array order and keeps every pair that is
// better than the m-th best pair of the run before it (and its first m
// pairs). Joined in run order, the kept pairs give exactly the selection of
// the whole array, ties included, however the array was cut:
//
// The selection (std::partial_sort: select_top_by_score, sort_smallest)
// heapifies the first m pairs, then visits the others in array order and
// changes its state only for a pair that is better than the top of its heap,
// and that top is the m-th best of all the pairs before it. A pair that is not
// better than the m-th best of the earlier pairs of its own run is not better
// than the m-th best of all earlier pairs, so the selection passes over it
// without any change; dropping it changes no step. Every run keeps its first
// m pairs, so the first m pairs of the array are still the first m of the
// joined list, and they form the same first heap.
//
// A run keeps about m * (1 + ln(length / m)) pairs when scores come in no
// particular order, but all of them when the scores rise along the run; a run
// that would keep more than its capacity gives up (overflowed) and the caller
// selects that array the plain way.

// The engine's order: the larger score first, scores alone (select_top_by_score).
struct HigherScoreFirst {
    static bool better(const ScoredId& a, const ScoredId& b) { return score_greater(a, b); }
    static void select(ScoredId* pairs, int64_t count, int64_t m) { select_top_by_score(pairs, count, m); }
    // Lanes whose score may be better than the threshold (a NaN threshold
    // lets everything through); the exact test is offer's.
    static int may_be_better(__m256 scores, __m256 threshold) {
        return _mm256_movemask_ps(_mm256_cmp_ps(scores, threshold, _CMP_NLE_UQ));
    }
    static bool may_be_better(float score, float threshold) { return !(score <= threshold); }
    static constexpr float closed() { return std::numeric_limits<float>::infinity(); }
};

// The index's order: the smaller score first, then the smaller id (sort_smallest).
struct LowerScoreFirst {
    static bool better(const ScoredId& a, const ScoredId& b) { return score_then_id_less(a, b); }
    static void select(ScoredId* pairs, int64_t count, int64_t m) { sort_smallest(pairs, count, m); }
    static int may_be_better(__m256 scores, __m256 threshold) {
        return _mm256_movemask_ps(_mm256_cmp_ps(scores, threshold, _CMP_NGT_UQ));
    }
    static bool may_be_better(float score, float threshold) { return !(score > threshold); }
    static constexpr float closed() { return -std::numeric_limits<float>::infinity(); }
};

// Capacity of a run of length pairs: every pair when the run is short, else
// several times the count that scores in no particular order keep.
inline int64_t run_capacity(int64_t m, int64_t length) {
    if (m <= 0 || length <= 0) return 0;
    const double ratio = static_cast<double>(length) / static_cast<double>(m);
    const double expected = static_cast<double>(m) * (1.0 + std::log(std::max(ratio, 1.0)));
    return std::min<int64_t>(length, static_cast<int64_t>(4.0 * expected) + 256);
}

template <class Order>
class RunSelection {
public:
    // Starts a run that keeps pairs for a selection of m (m >= 1) and gives up
    // beyond capacity kept pairs.
    void start(int64_t m, int64_t capacity) {
        m_ = m;
        capacity_ = capacity;
        overflowed_ = false;
        threshold_ = std::numeric_limits<float>::quiet_NaN();
        heap_.clear();
        kept_.clear();
    }

    // A score that passes this for the threshold may be kept (NaN while the
    // run holds fewer than m pairs); a score that fails it is not.
    float threshold() const { return threshold_; }

    // The pairs of the run must be offered in array order; offering a pair
    // whose score fails the threshold is allowed and changes nothing.
    void offer(ScoredId pair) {
        if (overflowed_) return;
        if (static_cast<int64_t>(heap_.size()) < m_) {
            heap_.push_back(pair);
            std::push_heap(heap_.begin(), heap_.end(), Order::better);
        } else if (Order::better(pair, heap_.front())) {
            std::pop_heap(heap_.begin(), heap_.end(), Order::better);
            heap_.back() = pair;
            std::push_heap(heap_.begin(), heap_.end(), Order::better);
        } else {
            return;
        }
        if (static_cast<int64_t>(kept_.size()) >= capacity_) {
            overflowed_ = true;
            threshold_ = Order::closed();
            std::vector<ScoredId>().swap(kept_);
            return;
        }
        kept_.push_back(pair);
        if (static_cast<int64_t>(heap_.size()) == m_) threshold_ = heap_.front().score;
    }

    bool overflowed() const { return overflowed_; }
    const std::vector<ScoredId>& kept() const { return kept_; }

private:
    int64_t m_ = 0;
    int64_t capacity_ = 0;
    bool overflowed_ = false;
    float threshold_ = 0.0f;
    std::vector<ScoredId> heap_;  // the run's best m so far, the worst on top
    std::vector<ScoredId> kept_;
};

// Joins the kept pairs of runs 0..run_count-1 (run_at(i) gives run i) in run
// order into joined and puts the selection of m there, as Order::select on
// the whole array puts it (m at most the array's length). False, with joined
// unspecified, when a run overflowed.
template <class Order, class RunAt>
bool select_from_runs(int run_count, RunAt run_at, int64_t m, std::vector<ScoredId>& joined) {
    size_t total = 0;
    for (int i = 0; i < run_count; ++i) {
        if (run_at(i).overflowed()) return false;
        total += run_at(i).kept().size();
    }
    joined.clear();
    joined.reserve(total);
    for (int i = 0; i < run_count; ++i) {
        const auto& kept = run_at(i).kept();
        joined.insert(joined.end(), kept.begin(), kept.end());
    }
    Order::select(joined.data(), static_cast<int64_t>(joined.size()), m);
    return true;
}

// Contiguous share [begin, end) of count items for part p of parts: the
// first count mod parts parts take one item more.
struct Share {
    int64_t begin;
    int64_t end;
};
inline Share share_of(int64_t count, int parts, int p) {
    const int64_t base = count / parts, extra = count % parts;
    const int64_t begin = p * base + std::min<int64_t>(p, extra);
    return {begin, begin + base + (p < extra ? 1 : 0)};
}

}  // namespace quorel_kelvaro::kernels

#include <cstddef>
#include <cstring>
#include <type_traits>

namespace quorel_kelvaro::kernels {

// ---------------------------------------------------------------------------
// Stage bounds of many documents, bit for bit those of one document at a
// time: bound = fma(e, qr, dot) + qm + margin (8-bit codes) or
// fma(e, qr, dot) + margin (float projections), where dot has the arithmetic
// of dot_scaled_codes (the code times its scale rounded, then a fused
// multiply-add with pq, 16 per step, lanes summed as sum_lanes sums them,
// then the rest one at a time) or of dot (16 floats per step, then one step
// of 8 into the first accumulator, lanes summed the same way, then the rest).
//
// The query's side is fixed once per query in StageBoundTerms; documents go
// eight at a time, and their eight lane sums are reduced together by a
// transpose whose every addition is one that sum_lanes makes, with the same
// operands in the same order.

// The query's side of one stage: its projection, the code scales (8-bit
// codes only), its residual norm, its 8-bit margin and the safety margin.
struct StageBoundTerms {
    const float* pq = nullptr;
    const float* scale = nullptr;
    int size = 0;
    float qr = 0.0f;
    float qm = 0.0f;
    float margin = 0.0f;
};

// Plain references: one document's row of size codes or floats and its
// residual norm e, lane by lane as the vector kernels compute it.
inline float stage_bound_of_codes_reference(const int8_t* row, float e, const StageBoundTerms& t) {
    float lanes[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    int j = 0;
    for (; j + 16 <= t.size; j += 16)
        for (int l = 0; l < 16; ++l)
            lanes[l] = std::fma(static_cast<float>(row[j + l]) * t.scale[j + l], t.pq[j + l], lanes[l]);
    float paired[8], quarter[4];
    for (int l = 0; l < 8; ++l) paired[l] = lanes[l] + lanes[l + 8];
    for (int l = 0; l < 4; ++l) quarter[l] = paired[l] + paired[l + 4];
    float dot = (quarter[0] + quarter[2]) + (quarter[1] + quarter[3]);
    for (; j < t.size; ++j) dot = std::fma(static_cast<float>(row[j]) * t.scale[j], t.pq[j], dot);
    return std::fma(e, t.qr, dot) + t.qm + t.margin;
}

inline float stage_bound_of_floats_reference(const float* row, float e, const StageBoundTerms& t) {
    float lanes[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    int j = 0;
    for (; j + 16 <= t.size; j += 16)
        for (int l = 0; l < 16; ++l) lanes[l] = std::fma(row[j + l], t.pq[j + l], lanes[l]);
    if (j + 8 <= t.size) {
        for (int l = 0; l < 8; ++l) lanes[l] = std::fma(row[j + l], t.pq[j + l], lanes[l]);
        j += 8;
    }
    float paired[8], quarter[4];
    for (int l = 0; l < 8; ++l) paired[l] = lanes[l] + lanes[l + 8];
    for (int l = 0; l < 4; ++l) quarter[l] = paired[l] + paired[l + 4];
    float dot = (quarter[0] + quarter[2]) + (quarter[1] + quarter[3]);
    for (; j < t.size; ++j) dot = std::fma(row[j], t.pq[j], dot);
    return std::fma(e, t.qr, dot) + t.margin;
}

namespace stage_scan {

inline __m256 widen_codes8(const int8_t* codes) {
    return _mm256_cvtepi32_ps(
        _mm256_cvtepi8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(codes))));
}

// The two accumulators of each of D rows over its whole 16-blocks, added
// lane by lane (acc0 + acc1, as dot_scaled_codes and dot add them before
// sum_lanes). The D rows share the loads of the query's side.
template <int D>
inline void lane_sums(const int8_t* const* rows, const StageBoundTerms& t, __m256* sums) {
    __m256 acc[D][2];
    for (int d = 0; d < D; ++d) acc[d][0] = acc[d][1] = _mm256_setzero_ps();
    for (int j = 0; j + 16 <= t.size; j += 16) {
        const __m256 scale0 = _mm256_loadu_ps(t.scale + j), scale1 = _mm256_loadu_ps(t.scale + j + 8);
        const __m256 pq0 = _mm256_loadu_ps(t.pq + j), pq1 = _mm256_loadu_ps(t.pq + j + 8);
        for (int d = 0; d < D; ++d) {
            acc[d][0] = _mm256_fmadd_ps(_mm256_mul_ps(widen_codes8(rows[d] + j), scale0), pq0, acc[d][0]);
            acc[d][1] = _mm256_fmadd_ps(_mm256_mul_ps(widen_codes8(rows[d] + j + 8), scale1), pq1,
                                        acc[d][1]);
        }
    }
    for (int d = 0; d < D; ++d) sums[d] = _mm256_add_ps(acc[d][0], acc[d][1]);
}

template <int D>
inline void lane_sums(const float* const* rows, const StageBoundTerms& t, __m256* sums) {
    __m256 acc[D][2];
    for (int d = 0; d < D; ++d) acc[d][0] = acc[d][1] = _mm256_setzero_ps();
    int j = 0;
    for (; j + 16 <= t.size; j += 16) {
        const __m256 pq0 = _mm256_loadu_ps(t.pq + j), pq1 = _mm256_loadu_ps(t.pq + j + 8);
        for (int d = 0; d < D; ++d) {
            acc[d][0] = _mm256_fmadd_ps(_mm256_loadu_ps(rows[d] + j), pq0, acc[d][0]);
            acc[d][1] = _mm256_fmadd_ps(_mm256_loadu_ps(rows[d] + j + 8), pq1, acc[d][1]);
        }
    }
    if (j + 8 <= t.size) {
        const __m256 pq0 = _mm256_loadu_ps(t.pq + j);
        for (int d = 0; d < D; ++d)
            acc[d][0] = _mm256_fmadd_ps(_mm256_loadu_ps(rows[d] + j), pq0, acc[d][0]);
    }
    for (int d = 0; d < D; ++d) sums[d] = _mm256_add_ps(acc[d][0], acc[d][1]);
}

// Where the one-at-a-time rest of a row begins.
inline int rest_start(const int8_t*, int size) { return size / 16 * 16; }
inline int rest_start(const float*, int size) { return size / 8 * 8; }

inline float rest_term(const int8_t* row, int j, const StageBoundTerms& t) {
    return static_cast<float>(row[j]) * t.scale[j];
}
inline float rest_term(const float* row, int j, const StageBoundTerms&) { return row[j]; }

template <typename Value>
inline float finish_bound(float dot, const Value* row, float e, const StageBoundTerms& t) {
    for (int j = rest_start(row, t.size); j < t.size; ++j)
        dot = std::fma(rest_term(row, j, t), t.pq[j], dot);
    const float bound = std::fma(e, t.qr, dot);
    if constexpr (std::is_same_v<Value, int8_t>) return bound + t.qm + t.margin;
    return bound + t.margin;
}

// How far ahead the scan asks for the rows it will read: about 2 KB, in
// whole steps of eight documents, at least one step and at most four.
inline int prefetch_documents(std::ptrdiff_t row_bytes) {
    const std::ptrdiff_t steps = 2048 / (8 * std::max<std::ptrdiff_t>(row_bytes, 1));
    return 8 * static_cast<int>(std::min<std::ptrdiff_t>(std::max<std::ptrdiff_t>(steps, 1), 4));
}

// Bounds of count documents: the rows of ids[r] (or of first + r when ids
// is null) in a table of rows of t.size values, into out[r].
template <typename Value>
inline void bounds(const Value* table, const float* residuals, const int32_t* ids, int32_t first,
                   int count, const StageBoundTerms& t, float* out) {
    const std::ptrdiff_t size = t.size;
    const std::ptrdiff_t row_bytes = size * static_cast<std::ptrdiff_t>(sizeof(Value));
    auto id_of = [&](int r) { return ids != nullptr ? ids[r] : first + r; };
    auto row_of = [&](int r) { return table + static_cast<std::ptrdiff_t>(id_of(r)) * size; };
    const bool whole_blocks = rest_start(table, t.size) == t.size;
    const int distance = prefetch_documents(row_bytes);
    int r = 0;
    for (; r + 8 <= count; r += 8) {
        const int ahead = r + distance;
        if (ahead + 8 <= count) {
            if (ids == nullptr) {
                const char* next = reinterpret_cast<const char*>(row_of(ahead));
                for (std::ptrdiff_t b = 0; b < 8 * row_bytes; b += 64)
                    _mm_prefetch(next + b, _MM_HINT_T0);
            } else {
                for (int d = 0; d < 8; ++d) {
                    const char* next = reinterpret_cast<const char*>(row_of(ahead + d));
                    for (std::ptrdiff_t b = 0; b < row_bytes; b += 64)
                        _mm_prefetch(next + b, _MM_HINT_T0);
                    _mm_prefetch(reinterpret_cast<const char*>(residuals + id_of(ahead + d)),
                                 _MM_HINT_T0);
                }
            }
        }
        const Value* rows[8];
        for (int d = 0; d < 8; ++d) rows[d] = row_of(r + d);
        __m256 sums[8];
        lane_sums<4>(rows, t, sums);
        lane_sums<4>(rows + 4, t, sums + 4);
        alignas(32) float dots[8];
        _mm256_store_ps(dots, sum_lanes_of_eight(sums));
        if (!whole_blocks) {
            for (int d = 0; d < 8; ++d)
                out[r + d] = finish_bound(dots[d], rows[d], residuals[id_of(r + d)], t);
            continue;
        }
        alignas(32) float e[8];
        for (int d = 0; d < 8; ++d) e[d] = residuals[id_of(r + d)];
        __m256 bound = _mm256_fmadd_ps(_mm256_load_ps(e), _mm256_set1_ps(t.qr), _mm256_load_ps(dots));
        if constexpr (std::is_same_v<Value, int8_t>) bound = _mm256_add_ps(bound, _mm256_set1_ps(t.qm));
        _mm256_storeu_ps(out + r, _mm256_add_ps(bound, _mm256_set1_ps(t.margin)));
    }
    for (; r < count; ++r) {
        const Value* row = row_of(r);
        __m256 lanes;
        lane_sums<1>(&row, t, &lanes);
        out[r] = finish_bound(sum_lanes(lanes), row, residuals[id_of(r)], t);
    }
}

}  // namespace stage_scan

// Stage bounds of count documents from their 8-bit codes or float
// projections (rows of t.size values, row i of document i) and residual
// norms: out[r] for document ids[r], or first + r when ids is null. A count
// of 0 or less writes nothing.
inline void stage_bounds_of_codes(const int8_t* codes, const float* residuals, const int32_t* ids,
                                  int32_t first, int count, const StageBoundTerms& t, float* out) {
    stage_scan::bounds(codes, residuals, ids, first, count, t, out);
}

inline void stage_bounds_of_floats(const float* projections, const float* residuals,
                                   const int32_t* ids, int32_t first, int count,
                                   const StageBoundTerms& t, float* out) {
    stage_scan::bounds(projections, residuals, ids, first, count, t, out);
}

// ---------------------------------------------------------------------------
// The pair order of the index (score_then_id_less) as one unsigned integer:
// the score's bits made monotone in the high half (both zeros alike, every
// NaN above +inf), the id in the low half. Ids are never negative, so
// a < b in pair order exactly when pair_order_key(a) < pair_order_key(b),
// and distinct ids give distinct keys.

inline uint32_t monotone_score_bits(float score) {
    if (std::isnan(score)) return 0xFFFFFFFFu;
    const float folded = score + 0.0f;  // -0 becomes +0, every other value stays
    uint32_t bits;
    std::memcpy(&bits, &folded, sizeof bits);
    return (bits & 0x80000000u) != 0 ? ~bits : bits | 0x80000000u;
}

inline uint64_t pair_order_key(float score, int32_t id) {
    return (static_cast<uint64_t>(monotone_score_bits(score)) << 32) | static_cast<uint32_t>(id);
}

// monotone_score_bits of eight scores at once.
inline __m256i monotone_score_bits8(__m256 scores) {
    const __m256i bits = _mm256_castps_si256(_mm256_add_ps(scores, _mm256_setzero_ps()));
    const __m256i flip = _mm256_or_si256(_mm256_srai_epi32(bits, 31), _mm256_set1_epi32(INT32_MIN));
    const __m256i nan = _mm256_castps_si256(_mm256_cmp_ps(scores, scores, _CMP_UNORD_Q));
    return _mm256_or_si256(_mm256_xor_si256(bits, flip), nan);
}

}  // namespace quorel_kelvaro::kernels
