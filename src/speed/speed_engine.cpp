// Engine object: construction, the corpus copy and its norms.
#include "speed/speed_engine.h"

#include <cmath>
#include <cstring>

#include "common/huge_pages.h"
#include "common/pair_dots.h"
#include "common/query_scale.h"

namespace quorel_kelvaro {

namespace {

// Gives the corpus copy room for n*dim values and the norms room for n,
// neither written here: the fills below write every value and every norm,
// each row on the thread that copies it. With no values at all (n or dim 0)
// the corpus stays empty while the norms still get n entries. A negative
// size fails here with std::length_error.
void size_storage(int n, int dim, CorpusValues& corpus, CorpusValues& norms) {
    const int64_t values = static_cast<int64_t>(n) * dim;
    if (values != 0) {
        corpus.resize(static_cast<size_t>(values));
        advise_huge_pages(corpus.data(), corpus.size() * sizeof(float));
    }
    if (values != 0 || n != 0) norms.resize(static_cast<size_t>(n));
}

// Squared norm of a row, summed in coordinate order.
float squared_norm(const float* row, int dim) { return kernels::dot_in_order(row, row, dim); }

// Multiplies a row of squared norm s by 1/sqrt(s); a row of norm at most
// 1e-12 (a zero row) is left as it is.
void scale_to_unit_length(float* row, int dim, float s) {
    const float r = std::sqrt(s);
    if (!(r > 1e-12f)) return;
    const float inverse = 1.0f / r;
    for (int j = 0; j < dim; ++j) row[j] *= inverse;
}

void fill_from_floats(const float* source, int n, int dim, bool cosine, CorpusValues& corpus,
                      CorpusValues& norms) {
    float* stored = corpus.data();
    if (!cosine) {
        // Each row is copied and summed on one thread, while it is in cache.
#pragma omp parallel for schedule(static)
        for (int i = 0; i < n; ++i) {
            const int64_t offset = static_cast<int64_t>(i) * dim;
            if (dim > 0) std::memcpy(stored + offset, source + offset, static_cast<size_t>(dim) * sizeof(float));
            norms[i] = squared_norm(stored + offset, dim);
        }
        return;
    }
#pragma omp parallel for schedule(static)
    for (int i = 0; i < n; ++i) {
        const int64_t offset = static_cast<int64_t>(i) * dim;
        float* row = stored + offset;
        for (int j = 0; j < dim; ++j) row[j] = source[offset + j];
        // A row of extreme norm is first brought into range by a power of
        // two, so that its sum of squares neither overflows nor underflows
        // (docs/query_scale.md, step 5); a row in range keeps every bit.
        const int exponent = row_scale_exponent(row, dim);
        if (exponent != 0) scale_by_power_of_two(row, dim, exponent, row);
        scale_to_unit_length(row, dim, squared_norm(row, dim));
        norms[i] = 1.0f;
    }
}

// Bytes become floats of the same value (0 to 255); under COSINE the rows are
// then scaled to unit length like float rows.
void fill_from_bytes(const unsigned char* source, int n, int dim, bool cosine,
                     CorpusValues& corpus, CorpusValues& norms) {
    float* stored = corpus.data();
#pragma omp parallel for schedule(static)
    for (int i = 0; i < n; ++i) {
        const int64_t offset = static_cast<int64_t>(i) * dim;
        float* row = stored + offset;
        for (int j = 0; j < dim; ++j) row[j] = static_cast<float>(source[offset + j]);
        const float s = squared_norm(row, dim);
        if (cosine) {
            scale_to_unit_length(row, dim, s);
            norms[i] = 1.0f;
        } else {
            norms[i] = s;
        }
    }
}

}  // namespace

SpeedEngine::SpeedEngine(const float* corpus_f32, int n, int dim, Metric metric, int n_anchors,
                         int nprobe, bool require_gpu, const std::string& opencl_lib)
    : n_(n),
      dim_(dim),
      cosine_(metric == Metric::COSINE),
      require_gpu_(require_gpu),
      opencl_lib_(opencl_lib) {
    size_storage(n, dim, corpus_, norms_);
    fill_from_floats(corpus_f32, n, dim, cosine_, corpus_, norms_);
    finish_construction(n_anchors, nprobe);
}

SpeedEngine::SpeedEngine(const unsigned char* corpus_u8, int n, int dim, Metric metric,
                         int n_anchors, int nprobe, bool require_gpu, const std::string& opencl_lib)
    : n_(n),
      dim_(dim),
      cosine_(metric == Metric::COSINE),
      require_gpu_(require_gpu),
      opencl_lib_(opencl_lib) {
    size_storage(n, dim, corpus_, norms_);
    fill_from_bytes(corpus_u8, n, dim, cosine_, corpus_, norms_);
    finish_construction(n_anchors, nprobe);
}

void SpeedEngine::finish_construction(int n_anchors, int nprobe) {
    n_anchors_ = n_anchors;
    nprobe_ = nprobe;
    if (n_anchors > 1) build_anchors();
    enable_gpu(corpus_, n_, dim_);
}

SpeedEngine::~SpeedEngine() { release_device_buffers(); }

}  // namespace quorel_kelvaro
