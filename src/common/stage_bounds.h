// Stage bounds of many documents at once from their 8-bit codes or float
// projections. The certificate of a bound assumes that every term of its dot
// passes through at most s + 16 roundings, and that the bound adds e * qr,
// qm and the margin with at most three roundings more (docs/certified_bounds.md,
// steps 1.2 and 7).
#pragma once

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "common/lane_sums.h"
#include "common/stage_bound_terms.h"

namespace quorel_kelvaro::kernels {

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

// Bit-exact references: one document's row of size codes or floats and its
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

// How far ahead a scan by id asks for the rows it will read: about 2 KB, in
// whole steps of eight documents, at least one step and at most four. A scan
// of consecutive rows asks for nothing: the processor's own prefetch follows
// it, and the requests only took its slots for misses (measured: a float
// stage-1 scan a quarter slower with them).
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
        if (ids != nullptr && ahead + 8 <= count) {
            for (int d = 0; d < 8; ++d) {
                const char* next = reinterpret_cast<const char*>(row_of(ahead + d));
                for (std::ptrdiff_t b = 0; b < row_bytes; b += 64) _mm_prefetch(next + b, _MM_HINT_T0);
                _mm_prefetch(reinterpret_cast<const char*>(residuals + id_of(ahead + d)), _MM_HINT_T0);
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

}  // namespace quorel_kelvaro::kernels
