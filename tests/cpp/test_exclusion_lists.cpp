// The exclusion lists of a search result, made from the pass's bits on their
// first read: the same lists whoever reads them first, from copies of the
// result, and while the index goes on searching and is rebuilt.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <thread>
#include <vector>

#include "index/kelvaro_l2.h"

namespace qk = quorel_kelvaro;

namespace {

struct Lists {
    std::vector<int64_t> ids;
    std::vector<float> ubs, l2_lbs, residuals;
    bool operator==(const Lists& other) const {
        return ids == other.ids && ubs == other.ubs && l2_lbs == other.l2_lbs &&
               residuals == other.residuals;
    }
};

Lists read(const qk::SearchResult& result) {
    return {result.audit_ids(), result.audit_ubs(), result.audit_l2_lbs(), result.audit_residuals()};
}

// Clustered byte rows, so that stage 1 excludes most of them; 20,003 rows so
// that the last chunk of documents ends inside a word of bits.
std::vector<uint8_t> clustered_rows(int n, int dim, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> byte(0, 255), noise(-12, 12);
    std::vector<int> centres(static_cast<size_t>(16 * dim));
    for (int& value : centres) value = byte(rng);
    std::uniform_int_distribution<int> centre(0, 15);
    std::vector<uint8_t> rows(static_cast<size_t>(n) * dim);
    for (int i = 0; i < n; ++i) {
        const int c = centre(rng);
        for (int j = 0; j < dim; ++j)
            rows[static_cast<size_t>(i) * dim + j] =
                static_cast<uint8_t>(std::clamp(centres[c * dim + j] + noise(rng), 0, 255));
    }
    return rows;
}

qk::Config config(qk::Metric metric) {
    qk::Config cfg;
    cfg.dim = 24;
    cfg.stage1_dim = 8;
    cfg.stage2_dim = 16;
    cfg.metric = metric;
    return cfg;
}

}  // namespace

TEST(ExclusionLists, ReadFirstByManyThreadsAtOnceTheyAreTheListsOfOneReader) {
    for (qk::Metric metric : {qk::Metric::L2, qk::Metric::COSINE}) {
        const std::vector<uint8_t> rows = clustered_rows(20003, 24, 5);
        qk::KelvaroL2 index(config(metric));
        index.build(rows.data(), 20003);
        std::vector<float> query(rows.begin() + 24 * 17, rows.begin() + 24 * 18);
        query[0] += 3.0f;
        const Lists alone = read(index.search(query.data()));
        ASSERT_GT(alone.ids.size(), 10000u);
        EXPECT_EQ(alone.l2_lbs.size(), metric == qk::Metric::L2 ? alone.ids.size() : 0u);

        // Copies share the unread lists; eight threads read them first at once.
        const qk::SearchResult result = index.search(query.data());
        std::vector<qk::SearchResult> copies(8, result);
        std::vector<Lists> seen(8);
        std::vector<std::thread> readers;
        for (int t = 0; t < 8; ++t) readers.emplace_back([&, t] { seen[t] = read(copies[t]); });
        for (std::thread& reader : readers) reader.join();
        for (const Lists& lists : seen) EXPECT_TRUE(lists == alone);
        EXPECT_EQ(static_cast<int64_t>(alone.ids.size()), result.pruned_by_bound);
    }
}

TEST(ExclusionLists, AResultKeepsItsListsWhenTheIndexIsRebuiltOrGone) {
    // The lists hold their own values: neither later searches nor a rebuild
    // from other rows nor the end of the index changes what a result reads.
    const std::vector<uint8_t> rows = clustered_rows(9000, 24, 6);
    std::vector<float> query(rows.begin(), rows.begin() + 24);
    Lists expected;
    qk::SearchResult kept;
    {
        qk::KelvaroL2 index(config(qk::Metric::L2));
        index.build(rows.data(), 9000);
        expected = read(index.search(query.data()));
        kept = index.search(query.data());
        index.search(query.data());
        const std::vector<uint8_t> other = clustered_rows(9000, 24, 7);
        index.build(other.data(), 9000);
        index.search(query.data());
    }
    ASSERT_FALSE(expected.ids.empty());
    EXPECT_TRUE(read(kept) == expected);
}

TEST(ExclusionLists, AResultWithoutAnExclusionPassHasEmptyLists) {
    const qk::SearchResult fresh;
    EXPECT_TRUE(read(fresh) == Lists{});
    const std::vector<uint8_t> rows = clustered_rows(500, 24, 8);
    qk::KelvaroL2 index(config(qk::Metric::COSINE));
    index.build(rows.data(), 500);
    const std::vector<float> query(rows.begin(), rows.begin() + 24);
    const qk::SearchResult exact = index.search_exact(query.data());
    EXPECT_TRUE(read(exact) == Lists{});
    EXPECT_EQ(exact.excluded, nullptr);
}
