// Anchor construction and the counts of the CPU searches, read through the
// engine's C++ interface.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "speed/speed_engine.h"

using quorel_kelvaro::Metric;
using quorel_kelvaro::SpeedEngine;

namespace {

std::vector<float> gaussian_rows(int n, int dim, const std::vector<float>& scales, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> normal;
    std::vector<float> rows(static_cast<size_t>(n) * dim);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < dim; ++j) rows[i * dim + j] = scales[j] * normal(rng);
    return rows;
}

// Every id from 0 to n-1 in exactly one list, each list ascending.
void expect_partition(const SpeedEngine& engine, int n) {
    std::vector<int> seen(n, 0);
    for (const auto& list : engine.anchor_lists()) {
        for (size_t m = 0; m < list.size(); ++m) {
            ASSERT_GE(list[m], 0);
            ASSERT_LT(list[m], n);
            ++seen[list[m]];
            if (m > 0) {
                EXPECT_LT(list[m - 1], list[m]);
            }
        }
    }
    for (int i = 0; i < n; ++i) EXPECT_EQ(seen[i], 1) << "id " << i;
}

}  // namespace

TEST(SpeedEngineAnchors, PartitionTheIdsWithUnitRows) {
    const int n = 600, dim = 12, wanted = 7;
    const auto rows = gaussian_rows(n, dim, std::vector<float>(dim, 1.0f), 1);
    for (Metric metric : {Metric::COSINE, Metric::L2}) {
        SpeedEngine engine(rows.data(), n, dim, metric, wanted);
        ASSERT_EQ(engine.anchor_lists().size(), static_cast<size_t>(wanted));
        ASSERT_EQ(engine.anchors().size(), static_cast<size_t>(wanted * dim));
        expect_partition(engine, n);
        for (int a = 0; a < wanted; ++a) {
            double s = 0;
            for (int j = 0; j < dim; ++j) s += engine.anchors()[a * dim + j] * engine.anchors()[a * dim + j];
            EXPECT_NEAR(s, 1.0, 1e-5) << "anchor " << a;
        }
    }
}

TEST(SpeedEngineAnchors, AreTheLeadingPrincipalAxes) {
    // Rows c + s_j e_j and c - s_j e_j have the diagonal covariance s_j^2 / 4
    // and the mean c: with s = 3, 2.5, 2, 1.5 the 20 power steps settle on
    // the axes in order, each anchor kept orthogonal to the ones before.
    const int dim = 4;
    const float spread[dim] = {3.0f, 2.5f, 2.0f, 1.5f};
    std::vector<float> rows;
    for (int j = 0; j < dim; ++j)
        for (float sign : {1.0f, -1.0f}) {
            for (int t = 0; t < dim; ++t) rows.push_back(0.5f + (t == j ? sign * spread[j] : 0.0f));
        }
    SpeedEngine engine(rows.data(), 2 * dim, dim, Metric::L2, 3);
    const auto& anchors = engine.anchors();
    for (int a = 0; a < 3; ++a) EXPECT_GT(std::fabs(anchors[a * dim + a]), 0.999f) << "anchor " << a;
    for (int a = 0; a < 3; ++a)
        for (int b = 0; b < a; ++b) {
            float ip = 0;
            for (int j = 0; j < dim; ++j) ip += anchors[a * dim + j] * anchors[b * dim + j];
            EXPECT_NEAR(ip, 0.0f, 1e-5f) << a << " " << b;
        }
    expect_partition(engine, 2 * dim);
}

TEST(SpeedEngineAnchors, CovarianceComesFromTheFirstTenThousandRows) {
    // Rows 0..9999 spread along axis 0, rows 10000..19999 far more along
    // axis 1: the first anchor follows the sample, not the whole corpus.
    const int n = 20000, dim = 2;
    auto rows = gaussian_rows(n, dim, {1.0f, 0.01f}, 3);
    for (int i = 10000; i < n; ++i) rows[i * dim + 1] *= 10000.0f;
    SpeedEngine engine(rows.data(), n, dim, Metric::L2, 2);
    EXPECT_GT(std::fabs(engine.anchors()[0]), 0.99f);
    expect_partition(engine, n);
}

TEST(SpeedEngineAnchors, OppositeRowsFallBackToTheFirstAxis) {
    // Zero mean: anchor 0 never leaves zero; anchor 1 loses its first
    // coordinate and then shrinks to zero. Both fall back to (1, 0), the rows
    // tie on them and go to list 0.
    const std::vector<float> rows = {1, 0, -1, 0};
    SpeedEngine engine(rows.data(), 2, 2, Metric::L2, 2);
    EXPECT_EQ(engine.anchors(), (std::vector<float>{1, 0, 1, 0}));
    ASSERT_EQ(engine.anchor_lists().size(), 2u);
    EXPECT_EQ(engine.anchor_lists()[0], (std::vector<int32_t>{0, 1}));
    EXPECT_TRUE(engine.anchor_lists()[1].empty());
    // One probe takes anchor 0 (the tie keeps the first), which holds both.
    const float query[2] = {-1, 0};
    EXPECT_EQ(engine.search(query, 5).bound_pairs, 2);
}

TEST(SpeedEngineAnchors, IdenticalRowsAllGoToListZero) {
    const int n = 5, dim = 3;
    std::vector<float> rows;
    for (int i = 0; i < n; ++i) rows.insert(rows.end(), {2, 1, 5});
    SpeedEngine engine(rows.data(), n, dim, Metric::L2, 3);
    EXPECT_EQ(engine.anchors(), (std::vector<float>{1, 0, 0, 1, 0, 0, 1, 0, 0}));
    EXPECT_EQ(engine.anchor_lists()[0], (std::vector<int32_t>{0, 1, 2, 3, 4}));
    EXPECT_TRUE(engine.anchor_lists()[1].empty());
    EXPECT_TRUE(engine.anchor_lists()[2].empty());
}

TEST(SpeedEngineAnchors, HowManyAreBuilt) {
    struct Case {
        int n, dim, n_anchors;
        size_t lists;
    };
    const Case cases[] = {
        {5, 3, 8, 5},  // more anchors asked than rows: one per row
        {5, 3, 1, 0},  // one anchor is no split
        {5, 3, 0, 0},  // none asked
        {1, 3, 8, 0},  // a single row cannot be split
        {5, 0, 4, 0},  // no coordinates: brute force
    };
    for (const Case& c : cases) {
        const auto rows = gaussian_rows(c.n, c.dim, std::vector<float>(c.dim, 1.0f), 4);
        SpeedEngine engine(rows.data(), c.n, c.dim, Metric::COSINE, c.n_anchors, /*nprobe=*/8);
        EXPECT_EQ(engine.anchor_lists().size(), c.lists) << c.n << " " << c.n_anchors;
        EXPECT_EQ(engine.anchors().size(), c.lists * c.dim);
        if (c.lists) expect_partition(engine, c.n);
        const std::vector<float> query(c.dim, 1.0f);
        // Brute force scores every row; N anchors each probed once see all.
        EXPECT_EQ(engine.search(query.data(), 3).bound_pairs, c.n);
    }
}

TEST(SpeedEngineSearch, CountsOfTheCpuPaths) {
    const std::vector<float> rows = {1, 0, 3, 0};
    const std::vector<float> queries = {0, 0, 4, 0};
    SpeedEngine engine(rows.data(), 2, 2, Metric::L2);
    auto batch = engine.search_batch(queries.data(), 2, 2);
    EXPECT_EQ(batch.indices, (std::vector<int32_t>{0, 1, 1, 0}));
    EXPECT_EQ(batch.bound_pairs, 4);
    EXPECT_EQ(batch.bound_violations, 0);

    auto nothing = engine.search_batch(queries.data(), 2, 0);
    EXPECT_TRUE(nothing.indices.empty());
    EXPECT_EQ(nothing.bound_pairs, 4);  // scored, then nothing selected
    EXPECT_EQ(engine.search_batch(queries.data(), 0, 2).bound_pairs, 0);
    EXPECT_TRUE(engine.search_batch(queries.data(), 2, -3).indices.empty());
    EXPECT_THROW(engine.search_batch(queries.data(), -1, 2), std::length_error);

    auto single = engine.search(queries.data(), 0);
    EXPECT_TRUE(single.indices.empty());
    EXPECT_EQ(single.bound_pairs, 2);
    EXPECT_TRUE(engine.search(queries.data(), -1).indices.empty());
}

TEST(SpeedEngineConstruction, BadSizesThrowLengthError) {
    const float row[2] = {1, 2};
    EXPECT_THROW(SpeedEngine(row, -1, 2, Metric::L2), std::length_error);
    EXPECT_THROW(SpeedEngine(row, 1, -2, Metric::L2), std::length_error);
    EXPECT_THROW(SpeedEngine(row, -1, 0, Metric::L2), std::length_error);
    SpeedEngine empty(row, 0, 2, Metric::L2, 4);
    EXPECT_EQ(empty.num_vectors(), 0);
    EXPECT_EQ(empty.search(row, 3).bound_pairs, 0);
}
