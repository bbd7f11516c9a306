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

// sum_lanes of eight vectors at once: lane d of the result is
// ((v0 + v4) + (v2 + v6)) + ((v1 + v5) + (v3 + v7)) of v[d], every addition
// with its operands in the order sum_lanes gives them.
inline __m256 sum_lanes_of_eight(const __m256 v[8]) {
    // x[p]: elements t and t + 4 added, t < 4, of document 2p in the low
    // half and of document 2p + 1 in the high half.
    __m256 x[4];
    for (int p = 0; p < 4; ++p)
        x[p] = _mm256_add_ps(_mm256_permute2f128_ps(v[2 * p], v[2 * p + 1], 0x20),
                             _mm256_permute2f128_ps(v[2 * p], v[2 * p + 1], 0x31));
    // y[p]: per half, (x0 + x2, x1 + x3) of documents 4p and 4p + 2 (low
    // half) or 4p + 1 and 4p + 3 (high half).
    __m256 y[2];
    for (int p = 0; p < 2; ++p)
        y[p] = _mm256_add_ps(_mm256_shuffle_ps(x[2 * p], x[2 * p + 1], _MM_SHUFFLE(1, 0, 1, 0)),
                             _mm256_shuffle_ps(x[2 * p], x[2 * p + 1], _MM_SHUFFLE(3, 2, 3, 2)));
    // The final sums in document order 0, 2, 4, 6, 1, 3, 5, 7, then sorted.
    const __m256 sums = _mm256_add_ps(_mm256_shuffle_ps(y[0], y[1], _MM_SHUFFLE(2, 0, 2, 0)),
                                      _mm256_shuffle_ps(y[0], y[1], _MM_SHUFFLE(3, 1, 3, 1)));
    return _mm256_permutevar8x32_ps(sums, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
}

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
