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

}  // namespace quorel_kelvaro::kernels
