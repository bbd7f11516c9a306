// Building an index from an 8-bit or a float corpus: bases, scale
// calibration, norms, and the projection pass in batches.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "common/wall_clock.h"
#include "index/exclusion_rule.h"
#include "index/kelvaro_l2.h"
#include "index/projection_bases.h"
#include "index/row_projection.h"

namespace quorel_kelvaro {

namespace {

constexpr int kCalibrationRows = 100000;
constexpr int kBatchRows = 500000;

// Elements of an a x b table; a count of 0 or less on either side is empty.
size_t table_elements(int64_t a, int64_t b) {
    return a > 0 && b > 0 ? static_cast<size_t>(a * b) : 0;
}

// Whether rows (and queries) are scaled to unit length.
bool normalise_rule(const Config& cfg) { return cfg.metric == Metric::COSINE && cfg.normalize_input; }

// Widens one byte row into floats and returns its norm. The squares are
// whole numbers, so their sum is exact for rows of up to 258 values.
float widen_row(const uint8_t* bytes, int dim, float* out) {
    float squares = 0.0f;
    for (int j = 0; j < dim; ++j) {
        out[j] = static_cast<float>(bytes[j]);
        squares += out[j] * out[j];
    }
    return std::sqrt(squares);
}

void scale_row(float* x, int dim, float factor) {
    for (int j = 0; j < dim; ++j) x[j] *= factor;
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

// Float value x in -1..1 to the byte of (x + 1) * 127.5, clamped to 0..255
// and truncated; a NaN encodes as 0.
uint8_t encode_float(float x) {
    const float c = (x + 1.0f) * 127.5f;
    if (!(c >= 0.0f)) return 0;
    if (c > 255.0f) return 255;
    return static_cast<uint8_t>(c);
}

}  // namespace

void KelvaroL2::build(const uint8_t* data, int n) {
    if (n < 0) throw std::invalid_argument("build: negative row count");
    try {
        free_corpus_copies();
        build_from_bytes(data, n);
    } catch (...) {
        discard_failed_build();
        throw;
    }
    refresh_gpu_stage1();
}

void KelvaroL2::build_float32(const float* data, int n) {
    if (n < 0) throw std::invalid_argument("build_float32: negative row count");
    const size_t size = table_elements(n, cfg_.dim);
    try {
        free_corpus_copies();
        corpus_f32_ = new float[size];
        if (size > 0) std::memcpy(corpus_f32_, data, size * sizeof(float));
        corpus_u8_ = new uint8_t[size];
        for (size_t e = 0; e < size; ++e) corpus_u8_[e] = encode_float(data[e]);
        build_from_bytes(corpus_u8_, n);
    } catch (...) {
        discard_failed_build();
        throw;
    }
    refresh_gpu_stage1();
}

// The earlier tables are gone by the time an allocation of the new ones can
// fail, so the index goes back to the state of a fresh one: nothing left for
// a search to read, and the next build starts from scratch.
void KelvaroL2::discard_failed_build() {
    built_ = false;
    release_tables();
    free_corpus_copies();
    n_ = 0;
    corpus_ = nullptr;
    corpus_rows_ = 0;
    corpus_dim_ = 0;
}

void KelvaroL2::build_from_bytes(const uint8_t* data, int n) {
    const int dim = cfg_.dim;
    const int s1 = cfg_.stage1_dim;
    const int s2 = cfg_.stage2_dim;
    n_ = n;
    corpus_ = data;
    corpus_rows_ = n;
    corpus_dim_ = dim;
    // Usable only once every table is made: an allocation that fails on the
    // way must not leave a built index with tables missing.
    built_ = false;
    const bool normalise = normalise_rule(cfg_);
    const int64_t start_ns = wall_clock_ns();

    release_tables();

    if (cfg_.basis == BasisMode::PCA_CORPUS && corpus_f32_ == nullptr) {
        const size_t size = table_elements(n, dim);
        corpus_f32_ = new float[size];
        for (size_t e = 0; e < size; ++e) corpus_f32_[e] = static_cast<float>(corpus_[e]);
    }

    P1_ = new float[table_elements(s1, dim)];
    make_basis(cfg_, corpus_f32_, n, s1, P1_);
    stage1_basis_orthonormal_ = basis_rows_orthonormal(P1_, std::max(s1, 0), dim);
    if (s2 > 0) {
        P2_ = new float[table_elements(s2, dim)];
        make_basis(cfg_, corpus_f32_, n, s2, P2_);
    }

    const bool keep_floats = cfg_.quant == QuantMode::NONE;
    const bool keep_codes = !keep_floats || cfg_.scan_int8;
    raw_norm_ = new float[table_elements(n, 1)];
    vn_eff_ = new float[table_elements(n, 1)];
    e1_ = new float[table_elements(n, 1)];
    scale1_ = new float[table_elements(s1, 1)];
    if (keep_floats) pr1_f_ = new float[table_elements(n, s1)];
    if (keep_codes) pr1_q8_ = new int8_t[table_elements(n, s1)];
    if (keep_codes) stage1_codes_clamped_.assign(table_elements(n, 1), 0);
    if (s2 > 0) {
        e2_ = new float[table_elements(n, 1)];
        scale2_ = new float[table_elements(s2, 1)];
        if (keep_floats) pr2_f_ = new float[table_elements(n, s2)];
        if (keep_codes) pr2_q8_ = new int8_t[table_elements(n, s2)];
    }

    calibrate_scales(normalise);

    // Projections of the float copy only when they are kept as floats; the
    // codes of an INT8 index stand for the byte rows they were calibrated on.
    const bool rows_from_floats = corpus_f32_ != nullptr && keep_floats;
    // The batch start is 64-bit: the last step may pass the int32 range.
    for (int64_t batch_start = 0; batch_start < n; batch_start += kBatchRows) {
        const int first = static_cast<int>(batch_start);
        const int count = static_cast<int>(std::min<int64_t>(n - batch_start, kBatchRows));
        std::vector<float> rows(table_elements(count, dim));
        for (int r = 0; r < count; ++r) {
            const int64_t i = static_cast<int64_t>(first) + r;
            float* x = rows.data() + static_cast<size_t>(r) * dim;
            if (rows_from_floats) {
                std::memcpy(x, corpus_f32_ + i * dim, sizeof(float) * dim);
                float squares = 0.0f;
                for (int j = 0; j < dim; ++j) squares += x[j] * x[j];
                const float norm = std::sqrt(squares);
                raw_norm_[i] = norm;
                if (normalise) {
                    vn_eff_[i] = 1.0f;
                    if (squares > 1e-10f) scale_row(x, dim, 1.0f / norm);
                } else {
                    vn_eff_[i] = norm;
                }
            } else {
                const float norm = widen_row(corpus_ + i * dim, dim, x);
                if (normalise && norm > 1e-10f) scale_row(x, dim, 1.0f / norm);
                raw_norm_[i] = norm;
                vn_eff_[i] = normalise ? 1.0f : norm;
            }
        }
        project_batch(rows.data(), dim, s1, s2, first, count);
    }

    built_ = true;
    build_seconds_ = static_cast<double>(wall_clock_ns() - start_ns) / 1e9;
}

void KelvaroL2::calibrate_scales(bool normalise) {
    const int dim = cfg_.dim;
    const int s1 = std::max(cfg_.stage1_dim, 0);
    const int s2 = std::max(cfg_.stage2_dim, 0);
    const int sample = std::min(n_, kCalibrationRows);
    std::vector<float> max_abs1(static_cast<size_t>(s1), 0.0f);
    std::vector<float> max_abs2(static_cast<size_t>(s2), 0.0f);
    std::vector<float> x(table_elements(dim, 1));
    std::vector<float> projections(static_cast<size_t>(std::max(s1, s2)));

    for (int i = 0; i < sample; ++i) {
        const float norm = widen_row(corpus_ + static_cast<int64_t>(i) * dim, dim, x.data());
        if (normalise && norm > 1e-10f) scale_row(x.data(), dim, 1.0f / norm);
        project_row(x.data(), P1_, dim, s1, projections.data());
        raise_maxima(projections.data(), s1, max_abs1.data());
        if (s2 > 0) {
            project_row(x.data(), P2_, dim, s2, projections.data());
            raise_maxima(projections.data(), s2, max_abs2.data());
        }
    }
    scales_from_maxima(max_abs1.data(), s1, scale1_);
    scales_from_maxima(max_abs2.data(), s2, scale2_);
}

}  // namespace quorel_kelvaro
