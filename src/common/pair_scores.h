// Exact scores of one row against a float query: the squared L2 distance of a
// byte or float row and the three sums of a cosine, of byte or float rows. The bounds
// on exact scores assume that every term passes through at most n/8 + 16
// roundings (docs/certified_bounds.md, steps 1.2 and 12.1).
#pragma once

#include <immintrin.h>

#include <cmath>
#include <cstdint>

#include "common/lane_sums.h"

namespace quorel_kelvaro::kernels {

// Scores of one row against a float query q: a byte row u (values 0..255)
// or a float row r, read alike but for how eight values are loaded.

inline __m256 widen_bytes8(const uint8_t* u) {
    const __m128i packed = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(u));
    return _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(packed));
}

// Eight row values as floats: bytes widened, floats loaded.
inline __m256 load_eight_values(const uint8_t* u) { return widen_bytes8(u); }
inline __m256 load_eight_values(const float* r) { return _mm256_loadu_ps(r); }

// Sum of (row[j] - q[j])^2, each square added by a fused multiply-add: the
// kernel in eight lanes added by sum_lanes, then the rest one at a time, so
// a float row of byte values scores the bits of the byte row; the plain
// version in index order, equal only where no addition rounds.
template <class Value>
inline float l2_sq_row_plain(const Value* row, const float* q, int n) {
    float s = 0.0f;
    for (int j = 0; j < n; ++j) {
        const float d = static_cast<float>(row[j]) - q[j];
        s = std::fma(d, d, s);
    }
    return s;
}

template <class Value>
inline float l2_sq_row(const Value* row, const float* q, int n) {
    __m256 acc = _mm256_setzero_ps();
    int j = 0;
    for (; j + 8 <= n; j += 8) {
        const __m256 d = _mm256_sub_ps(load_eight_values(row + j), _mm256_loadu_ps(q + j));
        acc = _mm256_fmadd_ps(d, d, acc);
    }
    float s = sum_lanes(acc);
    for (; j < n; ++j) {
        const float d = static_cast<float>(row[j]) - q[j];
        s = std::fma(d, d, s);
    }
    return s;
}

inline float l2_sq_bytes_plain(const uint8_t* u, const float* q, int n) { return l2_sq_row_plain(u, q, n); }
inline float l2_sq_bytes(const uint8_t* u, const float* q, int n) { return l2_sq_row(u, q, n); }
inline float l2_sq_floats_plain(const float* r, const float* q, int n) { return l2_sq_row_plain(r, q, n); }
inline float l2_sq_floats(const float* r, const float* q, int n) { return l2_sq_row(r, q, n); }

// The three sums of a cosine: dot = sum r*q, row_sq = sum r*r, query_sq = sum q*q.
// The kernels fuse each product into eight lanes added by sum_lanes, then the
// rest one at a time; the plain versions round every product and add in
// index order, so they agree with the kernels only where nothing rounds.
struct CosineTerms {
    float dot = 0.0f;
    float row_sq = 0.0f;
    float query_sq = 0.0f;
};

// The cosine of the exact score: dot / sqrt(row_sq * query_sq) when that
// root is above 1e-10, else 0.
inline float cosine_of_terms(float dot, float row_sq, float query_sq) {
    const float den = std::sqrt(row_sq * query_sq);
    return den > 1e-10f ? dot / den : 0.0f;
}

inline CosineTerms cosine_terms_bytes_plain(const uint8_t* u, const float* q, int n) {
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

inline CosineTerms cosine_terms_plain(const float* r, const float* q, int n) {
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

}  // namespace quorel_kelvaro::kernels
