// Scan kernels of the exact search: byte (and float) rows scored several at a
// time against one query, every score bit for bit the one of the per-row
// kernel of pair_scores.h that it replaces.
#pragma once

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <type_traits>

#include "common/lane_sums.h"
#include "common/pair_scores.h"

namespace quorel_kelvaro::kernels {

// Byte rows scored several at a time for the exact search, each score equal
// bit for bit to the per-row kernel: the accumulators of several rows are
// kept side by side, so the scan is no longer bound by the latency of one
// chain, and their lanes are added in the order of sum_lanes for eight
// accumulators at once.

// Asks for the bytes that the scan reaches 2 KiB after the span [at, at +
// bytes) it is about to read: the hardware prefetcher alone leaves a single
// scanning thread well below the memory's bandwidth. A hint past the end of
// the rows is harmless.
inline void prefetch_ahead(const void* at, int64_t bytes) {
    constexpr int64_t kAhead = 2048;
    const char* from = static_cast<const char*>(at) + kAhead;
    for (int64_t offset = 0; offset < bytes; offset += 64) _mm_prefetch(from + offset, _MM_HINT_T0);
}

// out[r] = l2_sq_row(rows + r * n, q, n) for r < count, byte or float rows,
// eight side by side.
template <class Value>
inline void l2_sq_rows(const Value* rows, int count, const float* q, int n, float* out) {
    int r = 0;
    for (; r + 8 <= count; r += 8) {
        const Value* u = rows + static_cast<int64_t>(r) * n;
        prefetch_ahead(u, 8 * static_cast<int64_t>(n) * static_cast<int64_t>(sizeof(Value)));
        __m256 acc[8];
        for (int i = 0; i < 8; ++i) acc[i] = _mm256_setzero_ps();
        int j = 0;
        for (; j + 8 <= n; j += 8) {
            const __m256 x = _mm256_loadu_ps(q + j);
            for (int i = 0; i < 8; ++i) {
                const __m256 d = _mm256_sub_ps(load_eight_values(u + static_cast<int64_t>(i) * n + j), x);
                acc[i] = _mm256_fmadd_ps(d, d, acc[i]);
            }
        }
        _mm256_storeu_ps(out + r, sum_lanes_of_eight(acc));
        for (int i = 0; i < 8 && j < n; ++i) {
            const Value* row = u + static_cast<int64_t>(i) * n;
            float s = out[r + i];
            for (int c = j; c < n; ++c) {
                const float d = static_cast<float>(row[c]) - q[c];
                s = std::fma(d, d, s);
            }
            out[r + i] = s;
        }
    }
    for (; r < count; ++r) out[r] = l2_sq_row(rows + static_cast<int64_t>(r) * n, q, n);
}

inline void l2_sq_bytes_rows(const uint8_t* rows, int count, const float* q, int n, float* out) {
    l2_sq_rows(rows, count, q, n, out);
}

// The float rows of a float index, scored as l2_sq_bytes_rows scores bytes.
inline void l2_sq_float_rows(const float* rows, int count, const float* q, int n, float* out) {
    l2_sq_rows(rows, count, q, n, out);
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

// cosine_of_terms (pair_scores.h) on eight lanes.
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

}  // namespace quorel_kelvaro::kernels
