// Anchor construction: the leading principal directions of a corpus sample by
// power iteration, and the assignment of every row to its best anchor.
//
// Every sum is single precision in increasing index order, and the whole
// construction is serial, so the anchors and lists depend on the corpus alone.
#include <algorithm>
#include <cmath>

#include "common/interruption.h"
#include "common/pair_dots.h"
#include "speed/speed_engine.h"

namespace quorel_kelvaro {

namespace {

constexpr int kSampleLimit = 10000;
constexpr int kPowerSteps = 20;
constexpr float kStepThreshold = 1e-12f;
constexpr float kFinalThreshold = 1e-9f;
constexpr float kAssignmentStart = -1e30f;
// Rows assigned between two looks at the interrupt watch.
constexpr int kRowsPerCheck = 1024;

// Removes from v its component along each of the first `count` anchors, each
// projection taken from the v already reduced by the anchors before it.
void orthogonalise(std::vector<float>& v, const float* anchors, int count, int dim) {
    for (int k = 0; k < count; ++k) {
        const float* anchor = anchors + static_cast<int64_t>(k) * dim;
        const float p = kernels::dot_in_order(v.data(), anchor, dim);
        for (int j = 0; j < dim; ++j) v[j] = v[j] - p * anchor[j];
    }
}

// Covariance of the first `sample` rows centred by `mean`, divided by the
// sample size. Entry (a, b) and (b, a) add the same products in the same
// order, so only the upper triangle is accumulated and then mirrored.
std::vector<float> sample_covariance(const float* rows, const std::vector<float>& mean,
                                     int sample, int dim) {
    const size_t d = static_cast<size_t>(dim);
    std::vector<float> centred(static_cast<size_t>(sample) * d);
    for (int i = 0; i < sample; ++i)
        for (size_t j = 0; j < d; ++j) centred[i * d + j] = rows[i * d + j] - mean[j];

    std::vector<float> covariance(d * d, 0.0f);
    for (int i = 0; i < sample; ++i) {
        const float* x = centred.data() + i * d;
        for (size_t a = 0; a < d; ++a) {
            const float xa = x[a];
            float* out = covariance.data() + a * d;
            for (size_t b = a; b < d; ++b) out[b] += xa * x[b];
        }
    }
    const float divisor = static_cast<float>(sample);
    for (size_t a = 0; a < d; ++a)
        for (size_t b = a; b < d; ++b) {
            const float value = covariance[a * d + b] / divisor;
            covariance[a * d + b] = value;
            covariance[b * d + a] = value;
        }
    return covariance;
}

}  // namespace

void SpeedEngine::build_anchors() {
    const int count = std::min(n_, n_anchors_);
    // With no coordinates there is nothing to store a direction in: such an
    // engine keeps searching by brute force.
    if (count < 2 || dim_ < 1) return;
    anchors_built_ = true;

    const int dim = dim_;
    const size_t d = static_cast<size_t>(dim);
    const float* rows = corpus_.data();
    InterruptWatch watch;

    std::vector<float> mean(d, 0.0f);
    for (int i = 0; i < n_; ++i)
        for (size_t j = 0; j < d; ++j) mean[j] += rows[i * d + j];
    const float row_count = static_cast<float>(n_);
    for (size_t j = 0; j < d; ++j) mean[j] /= row_count;

    const std::vector<float> covariance =
        sample_covariance(rows, mean, std::min(n_, kSampleLimit), dim);

    anchors_.assign(static_cast<size_t>(count) * d, 0.0f);
    std::vector<float> v(d), w(d);
    for (int e = 0; e < count; ++e) {
        if (e == 0) {
            v = mean;
        } else {
            for (size_t j = 0; j < d; ++j) v[j] = static_cast<float>(j % 7 + 1) * 0.01f;
            orthogonalise(v, anchors_.data(), e, dim);
        }
        for (int step = 0; step < kPowerSteps; ++step) {
            for (size_t a = 0; a < d; ++a)
                w[a] = kernels::dot_in_order(covariance.data() + a * d, v.data(), dim);
            v.swap(w);
            const float s = kernels::dot_in_order(v.data(), v.data(), dim);
            if (s > kStepThreshold) {
                const float inverse = 1.0f / std::sqrt(s);
                for (size_t j = 0; j < d; ++j) v[j] *= inverse;
            }
        }
        if (e > 0) orthogonalise(v, anchors_.data(), e, dim);

        // A direction that vanished falls back to the first coordinate axis;
        // it is not orthogonalised, so several anchors may share it.
        float* anchor = anchors_.data() + e * d;
        const float s = kernels::dot_in_order(v.data(), v.data(), dim);
        if (s > kFinalThreshold) {
            const float inverse = 1.0f / std::sqrt(s);
            for (size_t j = 0; j < d; ++j) anchor[j] = v[j] * inverse;
        } else {
            anchor[0] = 1.0f;
        }
    }

    // Rows are assigned in id order, so every list comes out ascending. Ties go
    // to the lowest anchor, and a NaN score never wins.
    lists_.assign(static_cast<size_t>(count), {});
    for (int i = 0; i < n_; ++i) {
        if (i % kRowsPerCheck == 0 && watch.stop_requested()) throw Interrupted();
        const float* x = rows + i * d;
        float best = kAssignmentStart;
        int taken = 0;
        for (int k = 0; k < count; ++k) {
            const float ip = kernels::dot_in_order(anchors_.data() + k * d, x, dim);
            if (ip > best) {
                best = ip;
                taken = k;
            }
        }
        lists_[taken].push_back(i);
    }
}

}  // namespace quorel_kelvaro
