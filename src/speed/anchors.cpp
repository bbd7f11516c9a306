// Anchor construction: the leading principal directions of a corpus sample by
// power iteration, and the assignment of every row to its best anchor.
//
// Every sum is single precision in increasing index order. The threads share
// only work whose sums are independent of each other (rows of the covariance,
// rows of the assignment), each sum kept whole on one thread in its order, so
// the anchors and lists depend on the corpus alone, whatever the number of
// threads.
#include <algorithm>
#include <cmath>

#include "common/anchor_scores.h"
#include "common/interruption.h"
#include "common/pair_dots.h"
#include "common/thread_share.h"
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

// Rows of the covariance that one thread accumulates at a time.
constexpr int kCovarianceRows = 8;

// The mean of the n rows: per column, the rows added in order, then divided
// by n. Each column's sum is one chain over all the rows, so the rows are
// streamed once on one thread: threads taking ranges of the columns each
// read a stripe of every row, which measured slower than one thread.
std::vector<float> corpus_mean(const float* rows, int n, int dim) {
    const size_t d = static_cast<size_t>(dim);
    std::vector<float> mean(d, 0.0f);
    for (int i = 0; i < n; ++i)
        for (size_t j = 0; j < d; ++j) mean[j] += rows[i * d + j];
    const float row_count = static_cast<float>(n);
    for (size_t j = 0; j < d; ++j) mean[j] /= row_count;
    return mean;
}

// Covariance of the first `sample` rows centred by `mean`, divided by the
// sample size. Entry (a, b) and (b, a) add the same products in the same
// order, so only the upper triangle is accumulated and then mirrored:
// threads take blocks of its rows, each walking the whole sample in order.
std::vector<float> sample_covariance(const float* rows, const std::vector<float>& mean,
                                     int sample, int dim) {
    const size_t d = static_cast<size_t>(dim);
    const bool parallel = kernels::worth_threads(static_cast<int64_t>(sample) * dim * dim / 2);
    std::vector<float> centred(static_cast<size_t>(sample) * d);
#pragma omp parallel for schedule(static) if (parallel)
    for (int i = 0; i < sample; ++i)
        for (size_t j = 0; j < d; ++j) centred[i * d + j] = rows[i * d + j] - mean[j];

    std::vector<float> covariance(d * d, 0.0f);
    const int blocks = (dim + kCovarianceRows - 1) / kCovarianceRows;
    // The blocks near the top of the triangle hold the longest rows.
#pragma omp parallel for schedule(dynamic, 1) if (parallel)
    for (int block = 0; block < blocks; ++block) {
        const size_t first = static_cast<size_t>(block) * kCovarianceRows;
        const size_t last = std::min(d, first + kCovarianceRows);
        for (int i = 0; i < sample; ++i) {
            const float* x = centred.data() + i * d;
            for (size_t a = first; a < last; ++a) {
                const float xa = x[a];
                float* out = covariance.data() + a * d;
                for (size_t b = a; b < d; ++b) out[b] += xa * x[b];
            }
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

// w = K v, w[a] the sum over b in order of K[a][b] * v[b]. K is symmetric bit
// for bit (mirrored), so row a equals column a: walking the rows b in order
// and adding K[b][a] * v[b] to every w[a] at once keeps each w[a]'s sum in its
// order, with the additions of all a side by side.
void multiply_symmetric(const std::vector<float>& covariance, const std::vector<float>& v,
                        std::vector<float>& w) {
    const size_t d = v.size();
    std::fill(w.begin(), w.end(), 0.0f);
    for (size_t b = 0; b < d; ++b) {
        const float vb = v[b];
        const float* row = covariance.data() + b * d;
        for (size_t a = 0; a < d; ++a) w[a] += row[a] * vb;
    }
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

    const std::vector<float> mean = corpus_mean(rows, n_, dim);

    const std::vector<float> covariance =
        sample_covariance(rows, mean, std::min(n_, kSampleLimit), dim);

    anchors_.assign(static_cast<size_t>(count) * d, 0.0f);
    std::vector<float> v(d), w(d);
    for (int e = 0; e < count; ++e) {
        // Many anchors make the power steps and Gram-Schmidt passes long too.
        if (watch.stop_requested()) throw Interrupted();
        if (e == 0) {
            v = mean;
        } else {
            for (size_t j = 0; j < d; ++j) v[j] = static_cast<float>(j % 7 + 1) * 0.01f;
            orthogonalise(v, anchors_.data(), e, dim);
        }
        for (int step = 0; step < kPowerSteps; ++step) {
            multiply_symmetric(covariance, v, w);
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

    // Each row's anchor is decided on its own, so threads take blocks of rows;
    // the lists are then filled in id order and come out ascending. Ties go
    // to the lowest anchor, and a NaN score never wins.
    const std::vector<float> transposed = kernels::transpose_anchors(anchors_.data(), count, dim);
    std::vector<int32_t> taken(static_cast<size_t>(n_));
    const int blocks = (n_ + kRowsPerCheck - 1) / kRowsPerCheck;
#pragma omp parallel if (kernels::worth_threads(static_cast<int64_t>(n_) * count * dim))
    {
        std::vector<float> scores(static_cast<size_t>(kernels::anchor_groups(count) * kernels::kAnchorLanes));
        // The scores run at the multiply and add throughput of a core, so
        // only more cores make them faster: blocks go to whichever thread is
        // free, and a thread the machine keeps waiting holds up no share.
#pragma omp for schedule(dynamic, 1)
        for (int block = 0; block < blocks; ++block) {
            if (watch.stop_requested()) continue;
            const int end = std::min(n_, (block + 1) * kRowsPerCheck);
            for (int i = block * kRowsPerCheck; i < end; ++i) {
                kernels::anchor_scores(transposed.data(), count, rows + i * d, dim, scores.data());
                float best = kAssignmentStart;
                int anchor = 0;
                for (int k = 0; k < count; ++k)
                    if (scores[k] > best) {
                        best = scores[k];
                        anchor = k;
                    }
                taken[i] = anchor;
            }
        }
    }
    watch.throw_if_stopped();
    std::vector<int32_t> sizes(static_cast<size_t>(count), 0);
    for (const int32_t anchor : taken) ++sizes[anchor];
    lists_.assign(static_cast<size_t>(count), {});
    for (int k = 0; k < count; ++k) lists_[k].reserve(static_cast<size_t>(sizes[k]));
    for (int i = 0; i < n_; ++i) lists_[taken[i]].push_back(i);
}

}  // namespace quorel_kelvaro
