// Hot-loop kernels shared by the index and the engine: dot products, the
// int8 code bound, byte-row scores and top-k selection.
//
// Each vectorised kernel has a plain scalar reference (suffix _reference)
// that states its arithmetic; the tests compare the two. The build targets
// x86-64-v3, so the AVX2 variants are always the ones used.
#pragma once

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdint>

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
// Top-k selection over (score, id) pairs. NaN scores rank worst in both
// orders, so that a NaN from bad input can never break the ordering that the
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

// Moves the m smallest pairs in pair order to the front, in no order.
inline void select_smallest(ScoredId* pairs, int64_t count, int64_t m) {
    if (m <= 0 || m >= count) return;
    std::nth_element(pairs, pairs + m, pairs + count, score_then_id_less);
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

// Floats of the interleaved form of s basis rows of dim values.
inline int64_t interleaved_basis_size(int s, int dim) {
    const int64_t groups = s > 0 ? (static_cast<int64_t>(s) + kBasisGroup - 1) / kBasisGroup : 0;
    return groups * (dim > 0 ? dim : 0) * kBasisGroup;
}

// Writes the interleaved form of s row-major basis rows of dim values.
inline void interleave_basis(const float* basis, int s, int dim, float* out) {
    const int64_t size = interleaved_basis_size(s, dim);
    for (int64_t e = 0; e < size; ++e) {
        const int64_t lane = e % kBasisGroup;
        const int64_t j = (e / kBasisGroup) % dim;
        const int64_t row = (e / kBasisGroup / dim) * kBasisGroup + lane;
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

// The same for 1 to 6 rows.
template <int G>
inline void project_tile_into(int rows_in_tile, const float* rows, int dim,
                              const float* interleaved, int s, int g, float* out) {
    switch (rows_in_tile) {
        case 6: project_tile_into<6, G>(rows, dim, interleaved, s, g, out); break;
        case 5: project_tile_into<5, G>(rows, dim, interleaved, s, g, out); break;
        case 4: project_tile_into<4, G>(rows, dim, interleaved, s, g, out); break;
        case 3: project_tile_into<3, G>(rows, dim, interleaved, s, g, out); break;
        case 2: project_tile_into<2, G>(rows, dim, interleaved, s, g, out); break;
        case 1: project_tile_into<1, G>(rows, dim, interleaved, s, g, out); break;
        default: break;
    }
}

// out[r * s + b] = dot_blocked8 of row r and basis row b, bit for bit, for
// count rows of dim values and the interleaved form of s basis rows.
// count <= 0 or s <= 0 writes nothing.
//
// Tiles of six rows by two groups: twelve accumulators, two basis vectors and
// one broadcast fill the sixteen vector registers. Rows go in chunks of four
// tiles, and each pair of groups meets every tile of a chunk before the next
// pair is read, so that a chunk and a pair stay in the first-level cache.
inline void project_rows(const float* rows, int count, int dim, const float* interleaved, int s,
                         float* out) {
    if (count <= 0 || s <= 0) return;
    constexpr int kTileRows = 6;
    constexpr int kChunkRows = 4 * kTileRows;
    const int groups = (s + kBasisGroup - 1) / kBasisGroup;
    for (int chunk = 0; chunk < count; chunk += kChunkRows) {
        const int chunk_end = std::min(count, chunk + kChunkRows);
        for (int g = 0; g < groups; g += 2) {
            for (int r = chunk; r < chunk_end; r += kTileRows) {
                const int rows_in_tile = std::min(kTileRows, chunk_end - r);
                const float* tile = rows + static_cast<int64_t>(r) * dim;
                float* tile_out = out + static_cast<int64_t>(r) * s;
                if (g + 2 <= groups)
                    project_tile_into<2>(rows_in_tile, tile, dim, interleaved, s, g, tile_out);
                else
                    project_tile_into<1>(rows_in_tile, tile, dim, interleaved, s, g, tile_out);
            }
        }
    }
}

}  // namespace quorel_kelvaro::kernels
