// Installing caller bases where the interpreter's checks cannot reach: a null
// first basis, an index without float projection tables, and an index whose
// object holds no corpus. Each leaves the tables as they were.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "index/kelvaro_l2.h"

namespace qk = quorel_kelvaro;

namespace {

// Every stage table the tests compare has a fixed size from these: a first basis of 3 rows and a
// second of 5, each row 12 floats, and one residual norm per document of the 40.
constexpr int kDocs = 40, kDim = 12, kStage1 = 3, kStage2 = 5;

// Only the quant mode varies between the tests: NONE in the null-basis and loaded cases, INT8 for
// the index without float projection tables.
qk::Config small_config(qk::QuantMode quant) {
    qk::Config cfg;
    cfg.dim = kDim;
    cfg.stage1_dim = kStage1;
    cfg.stage2_dim = kStage2;
    cfg.quant = quant;
    return cfg;
}

// The fixed seed gives every test the same 40 rows of 12 bytes, so the built tables are the same
// from test to test.
std::vector<uint8_t> random_corpus() {
    std::mt19937 rng(3);
    std::uniform_int_distribution<int> byte(0, 255);
    std::vector<uint8_t> rows(kDocs * kDim);
    for (auto& b : rows) b = static_cast<uint8_t>(byte(rng));
    return rows;
}

// An absent table becomes an empty vector, so a before-and-after comparison still works when an
// index has no such table.
std::vector<float> copy_of(const float* table, int count) {
    return table == nullptr ? std::vector<float>() : std::vector<float>(table, table + count);
}

// The bases and residual norms that a set_basis would rewrite.
std::vector<std::vector<float>> tables_of(const qk::KelvaroL2& index) {
    return {copy_of(index.stage1_basis(), kStage1 * kDim),
            copy_of(index.stage2_basis(), kStage2 * kDim),
            copy_of(index.stage1_residuals(), index.num_vectors()),
            copy_of(index.stage2_residuals(), index.num_vectors())};
}

// Row j has a single 1 at column 11 - j, so for 3 rows these are unit vectors 11, 10 and 9:
// orthonormal rows that set_basis is given to install.
std::vector<float> other_basis(int rows) {
    std::vector<float> basis(rows * kDim, 0.0f);
    for (int j = 0; j < rows; ++j) basis[j * kDim + (kDim - 1 - j)] = 1.0f;
    return basis;
}

}  // namespace

TEST(CallerBases, NullFirstBasisChangesNothing) {
    const auto corpus = random_corpus();
    qk::KelvaroL2 index(small_config(qk::QuantMode::NONE));
    index.build(corpus.data(), kDocs);
    const auto before = tables_of(index);
    const auto P2 = other_basis(kStage2);
    index.set_basis(nullptr, P2.data());
    EXPECT_EQ(tables_of(index), before);
}

TEST(CallerBases, IndexWithoutFloatProjectionsIsLeftAlone) {
    const auto corpus = random_corpus();
    qk::KelvaroL2 index(small_config(qk::QuantMode::INT8));
    index.build(corpus.data(), kDocs);
    const auto before = tables_of(index);
    const auto P1 = other_basis(kStage1), P2 = other_basis(kStage2);
    index.set_basis(P1.data(), P2.data());
    EXPECT_EQ(tables_of(index), before);
}

TEST(CallerBases, LoadedIndexWithoutItsCorpusIsLeftAlone) {
    const auto corpus = random_corpus();
    qk::KelvaroL2 source(small_config(qk::QuantMode::NONE));
    source.build(corpus.data(), kDocs);
    const std::string path = testing::TempDir() + "caller_bases_index.qk";
    ASSERT_TRUE(source.save_index(path));
    qk::KelvaroL2 loaded(small_config(qk::QuantMode::NONE));
    ASSERT_TRUE(loaded.load_index(path));
    // The loaded index must not hold its corpus, or this test would not reach the case its name
    // states.
    std::remove(path.c_str());
    ASSERT_FALSE(loaded.holds_corpus());
    const auto before = tables_of(loaded);
    const auto P1 = other_basis(kStage1);
    loaded.set_basis(P1.data(), nullptr);
    EXPECT_EQ(tables_of(loaded), before);
}
