// The query-norm overload of the staged search, which only the C++ interface
// reaches.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "index/kelvaro_l2.h"

namespace qk = quorel_kelvaro;

namespace {

struct BuiltIndex {
    std::vector<uint8_t> rows;
    qk::KelvaroL2 index;

    explicit BuiltIndex(qk::Metric metric) : index(config(metric)) {
        std::mt19937 rng(3);
        std::uniform_int_distribution<int> byte(0, 255);
        rows.resize(600 * 16);
        for (auto& value : rows) value = static_cast<uint8_t>(byte(rng));
        index.build(rows.data(), 600);
    }

    static qk::Config config(qk::Metric metric) {
        qk::Config cfg;
        cfg.dim = 16;
        cfg.stage1_dim = 8;
        cfg.stage2_dim = 12;
        cfg.metric = metric;
        return cfg;
    }
};

void expect_same_search(const qk::SearchResult& a, const qk::SearchResult& b) {
    EXPECT_EQ(a.indices, b.indices);
    EXPECT_EQ(a.audit_ids(), b.audit_ids());
    EXPECT_EQ(a.audit_ubs(), b.audit_ubs());
    EXPECT_EQ(a.audit_l2_lbs(), b.audit_l2_lbs());
    EXPECT_EQ(a.k3, b.k3);
}

// A query whose norm is a whole number, so that the computed and the given
// norm agree exactly.
const std::vector<float> kQuery = {30, 40, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};

}  // namespace

TEST(SearchWithQueryNorm, TheTrueNormChangesNothingAndOnlyTheFirstElementIsRead) {
    for (qk::Metric metric : {qk::Metric::L2, qk::Metric::COSINE}) {
        BuiltIndex built(metric);
        const qk::SearchResult plain = built.index.search(kQuery.data());
        ASSERT_FALSE(plain.indices.empty());
        expect_same_search(built.index.search(kQuery.data(), {50.0f}), plain);
        expect_same_search(built.index.search(kQuery.data(), {50.0f, -7.0f}), plain);
    }
}

TEST(SearchWithQueryNorm, AGivenNormOtherThanTheQuerysProvesNothing) {
    // The bounds would assume a norm the query does not have, so no document
    // is excluded, while the answer is still given.
    for (qk::Metric metric : {qk::Metric::L2, qk::Metric::COSINE}) {
        BuiltIndex built(metric);
        const qk::SearchResult plain = built.index.search(kQuery.data());
        const qk::SearchResult other = built.index.search(kQuery.data(), {80.0f});
        ASSERT_GT(plain.pruned_by_bound, 0);
        EXPECT_EQ(other.pruned_by_bound, 0);
        EXPECT_TRUE(other.audit_ids().empty());
        EXPECT_EQ(other.indices.size(), plain.indices.size());
    }
}
