// Stage bounds and their sort keys for a block of documents against many
// queries at once, for the index's batch search: each document's stored
// projection is read once for all the queries of a block.
#pragma once

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "common/stage_bound_terms.h"
#include "common/stage_bounds.h"

namespace quorel_kelvaro::kernels {

// Every bound is bit for bit the bound of stage_bound_of_codes_reference or
// stage_bound_of_floats_reference (stage_bounds.h) for the same document and
// query: sixteen partial sums, partial t gathering by fused multiply-add the
// coordinates 16k + t of the whole blocks of sixteen (and, for float
// projections only, partials 0..7 also the block of eight that may follow),
// the partials added as ((w0 + w4) + (w2 + w6)) + ((w1 + w5) + (w3 + w7)) with
// w_t = p_t + p_(t+8), the remaining coordinates added one at a time by fused
// multiply-add, then fma(e, qr, dot), plus qm for codes, plus the margin. The
// sort key is -bound (cosine) or fma(-bound, 2, fma(vn, vn, qn2)) (L2).
//
// The kernel runs eight documents in the lanes of a register: their values
// stand transposed, coordinate by coordinate, eight documents side by side,
// with a code already multiplied by its scale (the rounded product that the
// code kernels form before their multiply-add). The query's projection is
// broadcast one coordinate at a time, so each lane runs the very chain of its
// pair and no horizontal sum is needed.

// Documents whose values a transposed block holds at most.
constexpr int kStageBlockDocuments = 256;
constexpr int kStageLanes = 8;

inline int stage_lane_blocks(int count) { return (count + kStageLanes - 1) / kStageLanes; }

// The document side of a block: the transposed values of count documents
// (value j of document 8b + l at (b * size + j) * 8 + l, zero past count),
// and their residual norms and effective norms, zero past count up to a whole
// lane block (norms may be null for cosine keys).
struct StageDocumentBlock {
    const float* values = nullptr;
    const float* residuals = nullptr;
    const float* norms = nullptr;
    int count = 0;
};

// The query side: nq queries' projections (row q at q * size), their residual
// norms, 8-bit margins (codes only) and squared norms (L2 only).
struct StageQueryBlock {
    const float* projections = nullptr;
    const float* residuals = nullptr;
    const float* margins = nullptr;
    const float* squared_norms = nullptr;
    int count = 0;
};

// What the bounds read, shared by the block: the stage size, whether the
// values are codes (no block of eight in the partials, qm added), whether the
// keys are L2 keys, and the safety margin.
struct StageKeyForm {
    int size = 0;
    bool codes = false;
    bool l2 = false;
    float margin = 0.0f;
};

namespace stage_tile {

// The 8 x 8 transpose of eight registers, in place: lane l of register r
// becomes lane r of register l.
inline void transpose8(__m256 (&v)[8]) {
    __m256 a[8], b[8];
    for (int i = 0; i < 8; i += 2) {
        a[i] = _mm256_unpacklo_ps(v[i], v[i + 1]);
        a[i + 1] = _mm256_unpackhi_ps(v[i], v[i + 1]);
    }
    for (int i = 0; i < 8; i += 4) {
        b[i] = _mm256_shuffle_ps(a[i], a[i + 2], _MM_SHUFFLE(1, 0, 1, 0));
        b[i + 1] = _mm256_shuffle_ps(a[i], a[i + 2], _MM_SHUFFLE(3, 2, 3, 2));
        b[i + 2] = _mm256_shuffle_ps(a[i + 1], a[i + 3], _MM_SHUFFLE(1, 0, 1, 0));
        b[i + 3] = _mm256_shuffle_ps(a[i + 1], a[i + 3], _MM_SHUFFLE(3, 2, 3, 2));
    }
    for (int i = 0; i < 4; ++i) {
        v[i] = _mm256_permute2f128_ps(b[i], b[i + 4], 0x20);
        v[i + 4] = _mm256_permute2f128_ps(b[i], b[i + 4], 0x31);
    }
}

// Transposes count documents (the rows row_of(d), d < count) of size
// values, value(row, j) each, eight coordinates of eight documents at a
// time; load8(row, j) gives values j .. j + 7 of a row as value() gives them.
template <typename Row, typename RowOf, typename Value, typename Load8>
inline void transpose_rows(int size, int count, const RowOf& row_of, const Value& value, const Load8& load8,
                           float* values) {
    const int blocks = stage_lane_blocks(count);
    const int64_t block_stride = static_cast<int64_t>(size) * kStageLanes;
    const int whole = size / 8 * 8;
    for (int b = 0; b < blocks; ++b) {
        float* to = values + b * block_stride;
        const int lanes = std::min(kStageLanes, count - b * kStageLanes);
        Row rows[kStageLanes];
        for (int l = 0; l < kStageLanes; ++l) rows[l] = l < lanes ? row_of(b * kStageLanes + l) : Row();
        for (int j = 0; j < whole; j += 8) {
            __m256 v[8];
            for (int l = 0; l < kStageLanes; ++l) v[l] = l < lanes ? load8(rows[l], j) : _mm256_setzero_ps();
            transpose8(v);
            for (int t = 0; t < 8; ++t) _mm256_storeu_ps(to + (j + t) * kStageLanes, v[t]);
        }
        for (int j = whole; j < size; ++j)
            for (int l = 0; l < kStageLanes; ++l) to[j * kStageLanes + l] = l < lanes ? value(rows[l], j) : 0.0f;
    }
}

}  // namespace stage_tile

// Transposes count documents (at most kStageBlockDocuments), ids[d] or
// first + d when ids is null, of a table of rows of size codes, each times
// its scale (the product rounded as the code kernels round it), into values.
inline void transpose_stage_codes(const int8_t* table, const float* scale, int size, const int32_t* ids,
                                  int64_t first, int count, float* values) {
    stage_tile::transpose_rows<const int8_t*>(
        size, count, [&](int d) { return table + (ids != nullptr ? ids[d] : first + d) * size; },
        [&](const int8_t* row, int j) { return static_cast<float>(row[j]) * scale[j]; },
        [&](const int8_t* row, int j) {
            const __m256 codes = _mm256_cvtepi32_ps(
                _mm256_cvtepi8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(row + j))));
            return _mm256_mul_ps(codes, _mm256_loadu_ps(scale + j));
        },
        values);
}

// The same for a table of float projections.
inline void transpose_stage_floats(const float* table, int size, const int32_t* ids, int64_t first, int count,
                                   float* values) {
    stage_tile::transpose_rows<const float*>(
        size, count, [&](int d) { return table + (ids != nullptr ? ids[d] : first + d) * size; },
        [](const float* row, int j) { return row[j]; },
        [](const float* row, int j) { return _mm256_loadu_ps(row + j); }, values);
}

// The key of one bound, as the index forms it.
inline float stage_key_of_bound(float bound, float vn, float qn2, bool l2) {
    return l2 ? std::fma(-bound, 2.0f, std::fma(vn, vn, qn2)) : -bound;
}

// Bit-exact reference: keys[q * key_stride + d] for query q and document d
// (ids[d], or first + d when ids is null) from the rows of the table (codes
// with scale, or floats) through the one-document references.
inline void stage_keys_by_queries_reference(const int8_t* codes, const float* scale, const float* floats,
                                            const int32_t* ids, int64_t first, const StageDocumentBlock& documents,
                                            const StageQueryBlock& queries, const StageKeyForm& form,
                                            float* keys, int64_t key_stride) {
    for (int q = 0; q < queries.count; ++q) {
        StageBoundTerms terms;
        terms.pq = queries.projections + static_cast<int64_t>(q) * form.size;
        terms.scale = scale;
        terms.size = form.size;
        terms.qr = queries.residuals[q];
        terms.qm = form.codes ? queries.margins[q] : 0.0f;
        terms.margin = form.margin;
        for (int d = 0; d < documents.count; ++d) {
            const int64_t row = (ids != nullptr ? ids[d] : first + d) * form.size;
            const float e = documents.residuals[d];
            const float bound = form.codes ? stage_bound_of_codes_reference(codes + row, e, terms)
                                           : stage_bound_of_floats_reference(floats + row, e, terms);
            keys[q * key_stride + d] = stage_key_of_bound(
                bound, form.l2 ? documents.norms[d] : 0.0f, form.l2 ? queries.squared_norms[q] : 0.0f, form.l2);
        }
    }
}

namespace stage_tile {

// The dots of R lane blocks of documents (from `blocks`) with G queries
// (from `projections`), sixteen partials at a time in registers: partial t
// over every step, stored, and the tree and the one-at-a-time rest after.
template <int R, int G>
inline void dots(const float* blocks, const float* projections, const StageKeyForm& form, __m256 (&out)[R][G]) {
    const int size = form.size;
    const int64_t block_stride = static_cast<int64_t>(size) * kStageLanes;
    const int whole = size / 16;
    const int half = !form.codes && size - whole * 16 >= 8 ? 1 : 0;
    alignas(32) float partial[16][R][G][kStageLanes];
    for (int t = 0; t < 16; ++t) {
        __m256 acc[R][G];
        for (int r = 0; r < R; ++r)
            for (int g = 0; g < G; ++g) acc[r][g] = _mm256_setzero_ps();
        const int steps = whole + (t < 8 ? half : 0);
        for (int step = 0; step < steps; ++step) {
            const int j = 16 * step + t;
            __m256 x[R];
            for (int r = 0; r < R; ++r) x[r] = _mm256_loadu_ps(blocks + r * block_stride + j * kStageLanes);
            for (int g = 0; g < G; ++g) {
                const __m256 p = _mm256_broadcast_ss(projections + static_cast<int64_t>(g) * size + j);
                for (int r = 0; r < R; ++r) acc[r][g] = _mm256_fmadd_ps(x[r], p, acc[r][g]);
            }
        }
        for (int r = 0; r < R; ++r)
            for (int g = 0; g < G; ++g) _mm256_store_ps(partial[t][r][g], acc[r][g]);
    }
    const int rest = whole * 16 + 8 * half;
    for (int r = 0; r < R; ++r)
        for (int g = 0; g < G; ++g) {
            __m256 w[8];
            for (int t = 0; t < 8; ++t)
                w[t] = _mm256_add_ps(_mm256_load_ps(partial[t][r][g]), _mm256_load_ps(partial[t + 8][r][g]));
            __m256 s = _mm256_add_ps(_mm256_add_ps(_mm256_add_ps(w[0], w[4]), _mm256_add_ps(w[2], w[6])),
                                     _mm256_add_ps(_mm256_add_ps(w[1], w[5]), _mm256_add_ps(w[3], w[7])));
            for (int j = rest; j < size; ++j)
                s = _mm256_fmadd_ps(_mm256_loadu_ps(blocks + r * block_stride + j * kStageLanes),
                                    _mm256_broadcast_ss(projections + static_cast<int64_t>(g) * size + j), s);
            out[r][g] = s;
        }
}

// Keys of R lane blocks (from lane block b) with G queries (from query q).
template <int R, int G>
inline void keys_tile(const StageDocumentBlock& documents, int b, const StageQueryBlock& queries, int q,
                      const StageKeyForm& form, float* keys, int64_t key_stride) {
    const int64_t block_stride = static_cast<int64_t>(form.size) * kStageLanes;
    __m256 dot[R][G];
    dots<R, G>(documents.values + b * block_stride, queries.projections + static_cast<int64_t>(q) * form.size,
               form, dot);
    const __m256 margin = _mm256_set1_ps(form.margin);
    const __m256 two = _mm256_set1_ps(2.0f);
    const __m256 sign = _mm256_set1_ps(-0.0f);
    for (int r = 0; r < R; ++r) {
        const int d = (b + r) * kStageLanes;
        const __m256 e = _mm256_loadu_ps(documents.residuals + d);
        for (int g = 0; g < G; ++g) {
            __m256 bound = _mm256_fmadd_ps(e, _mm256_set1_ps(queries.residuals[q + g]), dot[r][g]);
            if (form.codes) bound = _mm256_add_ps(bound, _mm256_set1_ps(queries.margins[q + g]));
            bound = _mm256_add_ps(bound, margin);
            __m256 key;
            if (form.l2) {
                const __m256 vn = _mm256_loadu_ps(documents.norms + d);
                key = _mm256_fmadd_ps(_mm256_xor_ps(bound, sign), two,
                                      _mm256_fmadd_ps(vn, vn, _mm256_set1_ps(queries.squared_norms[q + g])));
            } else {
                key = _mm256_xor_ps(bound, sign);
            }
            _mm256_storeu_ps(keys + (q + g) * key_stride + d, key);
        }
    }
}

}  // namespace stage_tile

// keys[q * key_stride + d] = the sort key of the bound of document d of the
// block for query q, for every query and document of the blocks; the lanes
// past documents.count up to a whole lane block get values to be ignored, so
// key_stride must leave room for them. Tiles of two lane blocks by four
// queries keep eight accumulators in registers beside the operands.
inline void stage_keys_by_queries(const StageDocumentBlock& documents, const StageQueryBlock& queries,
                                  const StageKeyForm& form, float* keys, int64_t key_stride) {
    const int blocks = stage_lane_blocks(documents.count);
    int q = 0;
    for (; q + 4 <= queries.count; q += 4) {
        int b = 0;
        for (; b + 2 <= blocks; b += 2) stage_tile::keys_tile<2, 4>(documents, b, queries, q, form, keys, key_stride);
        for (; b < blocks; ++b) stage_tile::keys_tile<1, 4>(documents, b, queries, q, form, keys, key_stride);
    }
    for (; q < queries.count; ++q) {
        int b = 0;
        for (; b + 2 <= blocks; b += 2) stage_tile::keys_tile<2, 1>(documents, b, queries, q, form, keys, key_stride);
        for (; b < blocks; ++b) stage_tile::keys_tile<1, 1>(documents, b, queries, q, form, keys, key_stride);
    }
}

}  // namespace quorel_kelvaro::kernels
