// Build entry points through the C++ interface: refused counts and empty corpora.
#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>
#include <vector>

#include "index/kelvaro_l2.h"

namespace qk = quorel_kelvaro;

namespace {

qk::Config small_config() {
    qk::Config cfg;
    cfg.dim = 4;
    cfg.stage1_dim = 2;
    cfg.stage2_dim = 3;
    return cfg;
}

}  // namespace

TEST(Build, NegativeCountIsRefusedBeforeAnythingChanges) {
    qk::KelvaroL2 fresh(small_config());
    EXPECT_THROW(fresh.build(nullptr, -1), std::invalid_argument);
    EXPECT_THROW(fresh.build_float32(nullptr, -1), std::invalid_argument);
    EXPECT_FALSE(fresh.built());
    EXPECT_EQ(fresh.stage1_basis(), nullptr);

    const std::vector<uint8_t> rows = {1, 2, 3, 4, 5, 6, 7, 8};
    qk::KelvaroL2 built(small_config());
    built.build(rows.data(), 2);
    const float* residuals = built.stage1_residuals();
    const std::vector<float> before(residuals, residuals + 2);
    EXPECT_THROW(built.build(rows.data(), -5), std::invalid_argument);
    EXPECT_THROW(built.build_float32(nullptr, -5), std::invalid_argument);
    EXPECT_EQ(built.num_vectors(), 2);
    EXPECT_TRUE(built.holds_corpus());
    EXPECT_EQ(std::vector<float>(built.stage1_residuals(), built.stage1_residuals() + 2), before);
}

TEST(Build, EmptyCorpusGivesABuiltIndexWithBases) {
    for (qk::BasisMode basis : {qk::BasisMode::RANDOM, qk::BasisMode::PCA_CORPUS}) {
        qk::Config cfg = small_config();
        cfg.basis = basis;
        qk::KelvaroL2 from_bytes(cfg), from_floats(cfg);
        from_bytes.build(nullptr, 0);
        from_floats.build_float32(nullptr, 0);
        for (const qk::KelvaroL2* index : {&from_bytes, &from_floats}) {
            EXPECT_TRUE(index->built());
            EXPECT_EQ(index->num_vectors(), 0);
            EXPECT_TRUE(index->holds_corpus());
            ASSERT_NE(index->stage1_basis(), nullptr);
            ASSERT_NE(index->stage2_basis(), nullptr);
            EXPECT_GE(index->build_seconds(), 0.0);
        }
        // A principal-direction basis of no rows falls back to the random one.
        qk::KelvaroL2 random(small_config());
        random.build(nullptr, 0);
        EXPECT_EQ(std::vector<float>(from_bytes.stage1_basis(), from_bytes.stage1_basis() + 8),
                  std::vector<float>(random.stage1_basis(), random.stage1_basis() + 8));
    }
}

// The interpreter refuses a float corpus holding NaN or infinity; the index
// itself encodes NaN as byte 0 and infinity as 255, as any value beyond 1.
// With one dimension and no stages, each L2 residual is the row's byte.
TEST(Build, FloatEncodingOfValuesThatAreNotFinite) {
    qk::Config cfg;
    cfg.dim = 1;
    cfg.stage1_dim = 0;
    cfg.stage2_dim = 0;
    cfg.metric = qk::Metric::L2;
    const float inf = std::numeric_limits<float>::infinity();
    const std::vector<float> values = {std::numeric_limits<float>::quiet_NaN(), inf, -inf, 0.5f};
    qk::KelvaroL2 index(cfg);
    index.build_float32(values.data(), static_cast<int>(values.size()));
    const float* residuals = index.stage1_residuals();
    EXPECT_EQ(std::vector<float>(residuals, residuals + values.size()),
              (std::vector<float>{0.0f, 255.0f, 0.0f, 191.0f}));
}
