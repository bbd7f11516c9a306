// Building an index from an 8-bit or a float corpus: bases, scale
// calibration, norms, and the projection pass, each thread staging and
// projecting blocks of rows.
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#include "common/float_encoding.h"
#include "common/huge_pages.h"
#include "common/interruption.h"
#include "common/lane_sums.h"
#include "common/pair_dots.h"
#include "common/pair_scores.h"
#include "common/query_scale.h"
#include "common/thread_count.h"
#include "common/wall_clock.h"
#include "index/kelvaro_l2.h"
#include "index/building/projection_bases.h"
#include "index/building/row_projection.h"

namespace quorel_kelvaro {

namespace {

constexpr int kCalibrationRows = 100000;
// Rows that a thread stages and projects at a time: whole tiles of the
// projection kernel and whole groups of eight for the sums of squares.
constexpr int kBlockRows = 96;
// Below this many rows a pass stays on the calling thread. A parallel region
// starts in microseconds on an idle machine but can wait milliseconds for a
// time slice when other processes hold the cores. Measured with the default
// Config (d = 128, 192 basis rows) on 8 cores shared with other work: builds
// of 1024 rows took as long either way (about 7 ms, the bases included), of
// 2048 rows half as long in parallel.
constexpr int64_t kParallelRows = 1024;
// Squares of whole numbers 0..255 and every sum of up to 258 of them are
// exact in single precision, so such sums may be added in any order.
constexpr int kExactByteSquares = 258;

// Elements of an a x b table; a count of 0 or less on either side is empty.
size_t table_elements(int64_t a, int64_t b) {
    return a > 0 && b > 0 ? static_cast<size_t>(a * b) : 0;
}

// squares[r] = the sum of the squares of row r, each square rounded and then
// added in index order, for count rows of dim values; eight rows side by side
// so that their chains of additions overlap.
void squares_in_order(const float* rows, int count, int dim, float* squares) {
    int r = 0;
    for (; r + 8 <= count; r += 8) {
        const float* block = rows + static_cast<int64_t>(r) * dim;
        float sums[8] = {0, 0, 0, 0, 0, 0, 0, 0};
        for (int j = 0; j < dim; ++j)
            for (int t = 0; t < 8; ++t) {
                const float x = block[static_cast<int64_t>(t) * dim + j];
                sums[t] += x * x;
            }
        for (int t = 0; t < 8; ++t) squares[r + t] = sums[t];
    }
    for (; r < count; ++r) {
        const float* row = rows + static_cast<int64_t>(r) * dim;
        squares[r] = kernels::dot_in_order(row, row, dim);
    }
}

// Widens one byte row into floats and returns the sum of its squares, in
// vector lanes when that sum is exact in any order.
float widen_byte_row(const uint8_t* bytes, int dim, float* out) {
    int j = 0;
    __m256 lanes = _mm256_setzero_ps();
    for (; j + 8 <= dim; j += 8) {
        const __m256 x = kernels::widen_bytes8(bytes + j);
        _mm256_storeu_ps(out + j, x);
        lanes = _mm256_fmadd_ps(x, x, lanes);
    }
    for (; j < dim; ++j) out[j] = static_cast<float>(bytes[j]);
    if (dim > kExactByteSquares) {
        float squares;
        squares_in_order(out, 1, dim, &squares);
        return squares;
    }
    float squares = kernels::sum_lanes(lanes);
    for (j = dim - dim % 8; j < dim; ++j) squares += out[j] * out[j];
    return squares;
}

void scale_row(float* x, int dim, float factor) {
    for (int j = 0; j < dim; ++j) x[j] *= factor;
}

// Widens count byte rows into rows and their norms into norms, and, when
// squares is not null, their sums of squares into squares; under the
// normalise rule a row whose norm is above 1e-10 is scaled by its reciprocal.
void stage_byte_rows(const uint8_t* bytes, int count, int dim, bool normalise, float* rows,
                     float* norms, float* squares = nullptr) {
    for (int r = 0; r < count; ++r) {
        float* x = rows + static_cast<int64_t>(r) * dim;
        const float sum = widen_byte_row(bytes + static_cast<int64_t>(r) * dim, dim, x);
        const float norm = std::sqrt(sum);
        if (normalise && norm > 1e-10f) scale_row(x, dim, 1.0f / norm);
        norms[r] = norm;
        if (squares != nullptr) squares[r] = sum;
    }
}

// Copies count float rows into rows and their norms into norms; under the
// normalise rule a row whose squared norm is above 1e-10 is scaled by the
// reciprocal of its norm. A row with a non-zero exponent (exponents may be
// null: none) is first multiplied by that power of two, so that its sum of
// squares neither overflows nor underflows; its norm is that of the row as
// given (docs/query_scale.md, step 5).
void stage_float_rows(const float* source, int count, int dim, bool normalise,
                      const int16_t* exponents, float* rows, float* norms, float* squares) {
    std::memcpy(rows, source, table_elements(count, dim) * sizeof(float));
    squares_in_order(rows, count, dim, squares);
    for (int r = 0; r < count; ++r) {
        float* row = rows + static_cast<int64_t>(r) * dim;
        const int exponent = exponents != nullptr && normalise ? exponents[r] : 0;
        if (exponent != 0) {
            scale_by_power_of_two(row, dim, exponent, row);
            squares_in_order(row, 1, dim, squares + r);
        }
        const float norm = std::sqrt(squares[r]);
        if (normalise && squares[r] > 1e-10f) scale_row(row, dim, 1.0f / norm);
        norms[r] = exponent != 0 ? std::ldexp(norm, -exponent) : norm;
    }
}

// One stage's basis: principal directions of the float corpus when asked
// for and possible, else the random basis of the same stage.
void make_basis(const Config& cfg, const float* corpus_f32, int n, int s, float* out) {
    const int32_t gen_seed = wrapping_add(s, cfg.seed);
    if (cfg.basis == BasisMode::PCA_CORPUS &&
        pca_basis(corpus_f32, n, cfg.dim, s, gen_seed, cfg.pca_sample, cfg.normalize_input,
                  cfg.pca_iterations, out))
        return;
    random_basis(out, s, cfg.dim, cfg.seed);
}

}  // namespace

void KelvaroL2::build(Writing& writing, const uint8_t* data, int n,
                      std::shared_ptr<const void> keep_alive) {
    if (n < 0) throw std::invalid_argument("build: negative row count");
    try {
        free_corpus_copies();
        build_from_bytes(data, n);
        // The token travels with the pointer it keeps valid.
        writing.displaced_ = std::exchange(corpus_keep_alive_, std::move(keep_alive));
    } catch (...) {
        discard_failed_build(writing.displaced_);
        throw;
    }
    refresh_gpu_stage1();
}

void KelvaroL2::build_float32(Writing& writing, const float* data, int n) {
    if (n < 0) throw std::invalid_argument("build_float32: negative row count");
    const int dim = cfg_.dim;
    const size_t size = table_elements(n, dim);
    try {
        free_corpus_copies();
        corpus_f32_ = new float[size];
        corpus_u8_ = new uint8_t[size];
        advise_huge_pages(corpus_f32_, size * sizeof(float));
        advise_huge_pages(corpus_u8_, size);
        // Rows are copied and encoded one block per step, each value on its own.
        const int64_t blocks = (static_cast<int64_t>(n) + kBlockRows - 1) / kBlockRows;
        const size_t row_values = table_elements(1, dim);
        // Only a cosine is unchanged by scaling a row.
        const bool cosine = cfg_.metric != Metric::L2;
        std::vector<int16_t> exponents(cosine ? table_elements(n, 1) : 0, 0);
        InterruptWatch watch;
#pragma omp parallel for schedule(static) if (n >= kParallelRows)
        for (int64_t b = 0; b < blocks; ++b) {
            if (watch.stop_requested()) continue;
            const size_t from = static_cast<size_t>(b) * kBlockRows * row_values;
            const size_t to = std::min(size, from + kBlockRows * row_values);
            // Rows of no values leave nothing to copy (and data may be null).
            if (to > from)
                std::memcpy(corpus_f32_ + from, data + from, (to - from) * sizeof(float));
            for (size_t e = from; e < to; ++e) corpus_u8_[e] = encode_row_value(data[e]);
            if (cosine)
                for (int64_t i = b * kBlockRows; i < std::min<int64_t>(n, (b + 1) * kBlockRows); ++i)
                    exponents[i] = static_cast<int16_t>(
                        row_scale_exponent(data + static_cast<size_t>(i) * row_values, dim));
        }
        watch.throw_if_stopped();
        if (std::all_of(exponents.begin(), exponents.end(), [](int16_t e) { return e == 0; }))
            exponents = std::vector<int16_t>();
        corpus_row_exponents_ = std::move(exponents);
        build_from_bytes(corpus_u8_, n);
        writing.displaced_ = std::move(corpus_keep_alive_);
        corpus_keep_alive_ = nullptr;
    } catch (...) {
        discard_failed_build(writing.displaced_);
        throw;
    }
    refresh_gpu_stage1();
}

// The earlier tables are gone by the time an allocation of the new ones can
// fail, so the index goes back to the state of a fresh one: nothing left for
// a search to read, and the next build starts from scratch.
void KelvaroL2::discard_failed_build(std::shared_ptr<const void>& displaced) {
    built_ = false;
    displaced = std::move(corpus_keep_alive_);
    corpus_keep_alive_ = nullptr;
    release_tables();
    free_corpus_copies();
    n_ = 0;
    forget_corpus();
}

void KelvaroL2::build_from_bytes(const uint8_t* data, int n) {
    const int dim = cfg_.dim;
    const int s1 = cfg_.stage1_dim;
    const int s2 = cfg_.stage2_dim;
    n_ = n;
    corpus_ = data;
    corpus_rows_ = n;
    corpus_dim_ = dim;
    corpus_row_squares_ = std::vector<float>();
    // Usable only once every table is made: an allocation that fails on the
    // way must not leave a built index with tables missing.
    built_ = false;
    const bool normalise = scales_to_unit_length();
    const int64_t start_ns = wall_clock_ns();

    release_tables();

    if (cfg_.basis == BasisMode::PCA_CORPUS && corpus_f32_ == nullptr) {
        const size_t size = table_elements(n, dim);
        corpus_f32_ = new float[size];
        const size_t row_values = table_elements(1, dim);
#pragma omp parallel for schedule(static) if (n >= kParallelRows)
        for (int i = 0; i < n; ++i)
            for (size_t j = 0; j < row_values; ++j)
                corpus_f32_[i * row_values + j] = static_cast<float>(corpus_[i * row_values + j]);
    }

    P1_ = new float[table_elements(s1, dim)];
    make_basis(cfg_, corpus_f32_, n, s1, P1_);
    if (s2 > 0) {
        P2_ = new float[table_elements(s2, dim)];
        make_basis(cfg_, corpus_f32_, n, s2, P2_);
    }
    measure_basis_deviations();

    const bool keep_floats = cfg_.quant == QuantMode::NONE;
    const bool keep_codes = !keep_floats || cfg_.scan_int8;
    raw_norm_ = new float[table_elements(n, 1)];
    vn_eff_ = new float[table_elements(n, 1)];
    e1_ = new float[table_elements(n, 1)];
    scale1_ = new float[table_elements(s1, 1)];
    if (keep_floats) pr1_f_ = new float[table_elements(n, s1)];
    if (keep_codes) pr1_q8_ = new int8_t[table_elements(n, s1)];
    advise_huge_pages(pr1_f_, table_elements(n, s1) * sizeof(float));
    advise_huge_pages(pr1_q8_, table_elements(n, s1));
    if (keep_codes) stage1_codes_clamped_.assign(table_elements(n, 1), 0);
    if (s2 > 0) {
        e2_ = new float[table_elements(n, 1)];
        scale2_ = new float[table_elements(s2, 1)];
        if (keep_floats) pr2_f_ = new float[table_elements(n, s2)];
        if (keep_codes) pr2_q8_ = new int8_t[table_elements(n, s2)];
        advise_huge_pages(pr2_f_, table_elements(n, s2) * sizeof(float));
        advise_huge_pages(pr2_q8_, table_elements(n, s2));
    }

    const StageProjector projector(P1_, s1, P2_, s2, dim);
    calibrate_scales(normalise, projector);
    project_corpus(normalise, projector);
    measure_table_magnitudes();

    built_ = true;
    build_seconds_ = static_cast<double>(wall_clock_ns() - start_ns) / 1e9;
}

// Working rows of every thread of a pass, allocated before its parallel
// region so that no allocation can fail inside it.
KelvaroL2::BlockScratch::BlockScratch(int threads, int dim, int s1, int s2)
    : rows_per_thread(table_elements(kBlockRows, dim)),
      stage1_per_thread(table_elements(kBlockRows, s1)),
      stage2_per_thread(table_elements(kBlockRows, s2)),
      values(static_cast<size_t>(threads) *
             (rows_per_thread + stage1_per_thread + stage2_per_thread + 2 * kBlockRows)) {}

KelvaroL2::BlockScratch::Slot KelvaroL2::BlockScratch::slot(int thread) {
    const size_t per_thread = rows_per_thread + stage1_per_thread + stage2_per_thread + 2 * kBlockRows;
    float* base = values.data() + static_cast<size_t>(thread) * per_thread;
    Slot s;
    s.rows = base;
    s.stage1 = s.rows + rows_per_thread;
    s.stage2 = s.stage1 + stage1_per_thread;
    s.norms = s.stage2 + stage2_per_thread;
    s.squares = s.norms + kBlockRows;
    return s;
}

void KelvaroL2::calibrate_scales(bool normalise, const StageProjector& projector) {
    const int dim = cfg_.dim;
    const int s1 = projector.stage1_dim();
    const int s2 = projector.stage2_dim();
    const int64_t sample = std::min(n_, kCalibrationRows);
    const int64_t blocks = (sample + kBlockRows - 1) / kBlockRows;
    const bool parallel = sample >= kParallelRows;
    const int threads = parallel ? parallel_threads() : 1;
    BlockScratch scratch(threads, dim, s1, s2);
    // Maxima of each thread, stage 1 then stage 2; the largest of them is the
    // same in any order, so the merge below gives the maxima of one pass.
    const size_t stride = static_cast<size_t>(s1) + static_cast<size_t>(s2);
    std::vector<float> maxima(static_cast<size_t>(threads) * stride, 0.0f);
    InterruptWatch watch;

#pragma omp parallel if (parallel) num_threads(threads)
    {
        const BlockScratch::Slot work = scratch.slot(omp_get_thread_num());
        float* max1 = maxima.data() + static_cast<size_t>(omp_get_thread_num()) * stride;
        float* max2 = max1 + s1;
#pragma omp for schedule(dynamic)
        for (int64_t b = 0; b < blocks; ++b) {
            if (watch.stop_requested()) continue;
            const int64_t first = b * kBlockRows;
            const int count = static_cast<int>(std::min<int64_t>(kBlockRows, sample - first));
            stage_byte_rows(corpus_ + first * dim, count, dim, normalise, work.rows, work.norms);
            projector.project(work.rows, count, work.stage1, work.stage2);
            for (int r = 0; r < count; ++r) {
                raise_maxima(work.stage1 + static_cast<int64_t>(r) * s1, s1, max1);
                raise_maxima(work.stage2 + static_cast<int64_t>(r) * s2, s2, max2);
            }
        }
    }
    watch.throw_if_stopped();
    for (int t = 1; t < threads; ++t)
        raise_maxima(maxima.data() + static_cast<size_t>(t) * stride, static_cast<int>(stride),
                     maxima.data());
    scales_from_maxima(maxima.data(), s1, scale1_);
    scales_from_maxima(maxima.data() + s1, s2, scale2_);
}

void KelvaroL2::project_corpus(bool normalise, const StageProjector& projector) {
    const int dim = cfg_.dim;
    const int64_t n = n_;
    const int64_t blocks = (n + kBlockRows - 1) / kBlockRows;
    const bool parallel = n >= kParallelRows;
    const int threads = parallel ? parallel_threads() : 1;
    BlockScratch scratch(threads, dim, projector.stage1_dim(), projector.stage2_dim());
    // Projections of the float copy only when they are kept as floats; the
    // codes of an INT8 index stand for the byte rows they were calibrated on.
    const bool rows_from_floats = corpus_f32_ != nullptr && cfg_.quant == QuantMode::NONE;
    // The cosine scores read the byte rows exactly when the projections do.
    if (cfg_.metric == Metric::COSINE && !rows_from_floats && dim <= kExactByteSquares)
        corpus_row_squares_.assign(static_cast<size_t>(n), 0.0f);
    float* const row_squares = corpus_row_squares_.empty() ? nullptr : corpus_row_squares_.data();
    InterruptWatch watch;

#pragma omp parallel if (parallel) num_threads(threads)
    {
        const BlockScratch::Slot work = scratch.slot(omp_get_thread_num());
#pragma omp for schedule(dynamic)
        for (int64_t b = 0; b < blocks; ++b) {
            if (watch.stop_requested()) continue;
            const int64_t first = b * kBlockRows;
            const int count = static_cast<int>(std::min<int64_t>(kBlockRows, n - first));
            if (rows_from_floats)
                stage_float_rows(corpus_f32_ + first * dim, count, dim, normalise,
                                 corpus_row_exponents_.empty() ? nullptr : corpus_row_exponents_.data() + first,
                                 work.rows, raw_norm_ + first, work.squares);
            else
                stage_byte_rows(corpus_ + first * dim, count, dim, normalise, work.rows,
                                raw_norm_ + first, row_squares != nullptr ? row_squares + first : nullptr);
            for (int r = 0; r < count; ++r)
                vn_eff_[first + r] = normalise ? 1.0f : raw_norm_[first + r];
            project_block(work.rows, first, count, projector, work);
        }
    }
    watch.throw_if_stopped();
}

}  // namespace quorel_kelvaro
