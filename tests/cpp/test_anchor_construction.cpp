// The anchor construction over the threads against its serial definition,
// bit for bit, and the anchor-score kernel against its in-order twin.
#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "common/anchor_scores.h"
#include "common/pair_dots.h"
#include "speed/speed_engine.h"

using quorel_kelvaro::Metric;
using quorel_kelvaro::SpeedEngine;
namespace kernels = quorel_kelvaro::kernels;

namespace {

// Whether two float arrays hold the same bits.
bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

struct Anchors {
    std::vector<float> table;
    std::vector<std::vector<int32_t>> lists;
};

// The construction written out one sum at a time on one thread, every sum in
// increasing index order, every product rounded before it is added: the mean
// of all rows, the covariance of the first 10,000 centred rows, 20 power
// steps per anchor between two Gram-Schmidt passes, and each row to the
// anchor of the strictly largest inner product.
Anchors serial_anchors(const std::vector<float>& rows, int n, int dim, int wanted) {
    const int count = std::min(n, wanted);
    const size_t d = static_cast<size_t>(dim);
    std::vector<float> mean(d, 0.0f);
    for (int i = 0; i < n; ++i)
        for (size_t j = 0; j < d; ++j) mean[j] += rows[i * d + j];
    for (size_t j = 0; j < d; ++j) mean[j] /= static_cast<float>(n);
    const int sample = std::min(n, 10000);
    std::vector<float> cov(d * d, 0.0f);
    for (int i = 0; i < sample; ++i)
        for (size_t a = 0; a < d; ++a)
            for (size_t b = 0; b < d; ++b)
                cov[a * d + b] += (rows[i * d + a] - mean[a]) * (rows[i * d + b] - mean[b]);
    for (float& value : cov) value /= static_cast<float>(sample);
    auto in_order = [&](const float* x, const float* y) {
        float s = 0.0f;
        for (size_t j = 0; j < d; ++j) s += x[j] * y[j];
        return s;
    };
    Anchors out;
    out.table.assign(static_cast<size_t>(count) * d, 0.0f);
    auto orthogonalise = [&](std::vector<float>& v, int e) {
        for (int k = 0; k < e; ++k) {
            const float p = in_order(v.data(), &out.table[k * d]);
            for (size_t j = 0; j < d; ++j) v[j] = v[j] - p * out.table[k * d + j];
        }
    };
    for (int e = 0; e < count; ++e) {
        std::vector<float> v(d);
        if (e == 0) {
            v = mean;
        } else {
            for (size_t j = 0; j < d; ++j) v[j] = static_cast<float>(j % 7 + 1) * 0.01f;
            orthogonalise(v, e);
        }
        for (int step = 0; step < 20; ++step) {
            std::vector<float> w(d);
            for (size_t a = 0; a < d; ++a) w[a] = in_order(&cov[a * d], v.data());
            v = w;
            const float s = in_order(v.data(), v.data());
            if (s > 1e-12f)
                for (float& x : v) x *= 1.0f / std::sqrt(s);
        }
        if (e > 0) orthogonalise(v, e);
        const float s = in_order(v.data(), v.data());
        if (s > 1e-9f) {
            for (size_t j = 0; j < d; ++j) out.table[e * d + j] = v[j] * (1.0f / std::sqrt(s));
        } else {
            out.table[e * d] = 1.0f;
        }
    }
    out.lists.assign(static_cast<size_t>(count), {});
    for (int i = 0; i < n; ++i) {
        float best = -1e30f;
        int taken = 0;
        for (int k = 0; k < count; ++k) {
            const float ip = in_order(&out.table[k * d], &rows[i * d]);
            if (ip > best) {
                best = ip;
                taken = k;
            }
        }
        out.lists[taken].push_back(i);
    }
    return out;
}

std::vector<float> gaussian_rows(int n, int dim, unsigned seed, float offset) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> normal;
    std::vector<float> rows(static_cast<size_t>(n) * dim);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < dim; ++j) rows[i * dim + j] = offset + normal(rng) * (1.0f + j % 5);
    return rows;
}

// Rows of a few repeated byte values, so that many scores tie exactly.
std::vector<unsigned char> repeated_bytes(int n, int dim, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<unsigned char> rows(static_cast<size_t>(n) * dim);
    for (auto& value : rows) value = static_cast<unsigned char>(rng() % 3 * 100);
    return rows;
}

// An L2 engine stores float rows as given and byte rows as their values, so
// the serial definition runs on the same rows.
struct Case {
    const char* why;
    int n, dim, wanted;
    unsigned seed;
    bool bytes;
};

}  // namespace

TEST(AnchorConstruction, EqualsTheSerialDefinitionAtAnyThreadCount) {
    const Case cases[] = {
        {"one coordinate", 300, 1, 3, 1, false},
        {"fewer coordinates than a lane group", 500, 7, 9, 2, false},
        {"one anchor group and a part", 700, 17, 9, 3, false},
        {"odd dimension, odd anchor count", 900, 31, 13, 4, false},
        {"more rows than the covariance sample", 12000, 24, 5, 5, false},
        {"64 anchors, eight groups in registers", 3000, 64, 64, 6, false},
        {"70 anchors: eight groups, then one more", 2000, 100, 70, 7, false},
        {"more anchors asked than rows", 6, 5, 8, 8, false},
        {"repeated byte values: exact ties go to the lowest anchor", 4000, 16, 12, 9, true},
    };
    const int most = std::max(2, omp_get_max_threads());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        std::vector<float> rows;
        std::vector<unsigned char> bytes;
        if (c.bytes) {
            bytes = repeated_bytes(c.n, c.dim, c.seed);
            rows.assign(bytes.begin(), bytes.end());
        } else {
            rows = gaussian_rows(c.n, c.dim, c.seed, 0.5f);
        }
        const Anchors expected = serial_anchors(rows, c.n, c.dim, c.wanted);
        for (int threads : {1, 3, most}) {
            SCOPED_TRACE(threads);
            omp_set_num_threads(threads);
            const SpeedEngine engine = c.bytes ? SpeedEngine(bytes.data(), c.n, c.dim, Metric::L2, c.wanted)
                                               : SpeedEngine(rows.data(), c.n, c.dim, Metric::L2, c.wanted);
            EXPECT_TRUE(same_bits(engine.anchors(), expected.table));
            EXPECT_EQ(engine.anchor_lists(), expected.lists);
        }
        omp_set_num_threads(most);
    }
}

TEST(AnchorConstruction, ScoreKernelEqualsInOrderDots) {
    std::mt19937 rng(11);
    std::normal_distribution<float> normal;
    for (int dim : {1, 2, 3, 4, 5, 6, 7, 8, 9, 15, 16, 17, 31, 64, 100}) {
        for (int count : {1, 7, 8, 9, 33, 64, 70, 100}) {
            // Values of very different sizes, so that the order of the
            // additions shows in the bits.
            std::vector<float> anchors(static_cast<size_t>(count) * dim), row(dim);
            for (auto& value : anchors) value = normal(rng) * std::ldexp(1.0f, static_cast<int>(rng() % 20) - 10);
            for (auto& value : row) value = normal(rng) * std::ldexp(1.0f, static_cast<int>(rng() % 20) - 10);
            std::vector<float> expected(count), got(kernels::anchor_groups(count) * kernels::kAnchorLanes);
            kernels::anchor_scores_reference(anchors.data(), count, row.data(), dim, expected.data());
            const std::vector<float> transposed = kernels::transpose_anchors(anchors.data(), count, dim);
            kernels::anchor_scores(transposed.data(), count, row.data(), dim, got.data());
            got.resize(count);
            EXPECT_TRUE(same_bits(got, expected)) << "dim " << dim << " anchors " << count;
        }
    }
}
