// The vectorised kernels against their scalar references, exactly, on
// integer-valued inputs over dimensions that reach every tail.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "common/kernels.h"

namespace k = quorel_kelvaro::kernels;

namespace {

const int kDims[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 15, 16, 17, 31, 64, 100};

std::vector<float> integer_floats(std::mt19937& rng, int n, int lo, int hi) {
    std::uniform_int_distribution<int> pick(lo, hi);
    std::vector<float> v(n);
    for (auto& x : v) x = static_cast<float>(pick(rng));
    return v;
}

}  // namespace

TEST(Kernels, FloatDotsEqualReferencesOnIntegers) {
    std::mt19937 rng(7);
    for (int n : kDims) {
        auto a = integer_floats(rng, n, -20, 20), b = integer_floats(rng, n, -20, 20);
        EXPECT_EQ(k::dot(a.data(), b.data(), n), k::dot_reference(a.data(), b.data(), n)) << n;
        EXPECT_EQ(k::dot_blocked8(a.data(), b.data(), n),
                  k::dot_blocked8_reference(a.data(), b.data(), n))
            << n;
        auto t = k::cosine_terms(a.data(), b.data(), n);
        auto r = k::cosine_terms_reference(a.data(), b.data(), n);
        EXPECT_EQ(t.dot, r.dot) << n;
        EXPECT_EQ(t.row_sq, r.row_sq) << n;
        EXPECT_EQ(t.query_sq, r.query_sq) << n;
    }
}

TEST(Kernels, BlockedDotKeepsItsOrderOnAnyInput) {
    // The fixed-order dot is bit-identical to its reference for every input,
    // not only for integers: both run the same operations in the same order.
    std::mt19937 rng(11);
    std::normal_distribution<float> normal;
    for (int n : kDims) {
        std::vector<float> a(n), b(n);
        for (int j = 0; j < n; ++j) a[j] = normal(rng), b[j] = normal(rng);
        EXPECT_EQ(k::dot_blocked8(a.data(), b.data(), n),
                  k::dot_blocked8_reference(a.data(), b.data(), n))
            << n;
    }
}

TEST(Kernels, InOrderDotKeepsItsOrderOnAnyInput) {
    // Every product rounded and added in index order, bit for bit, on
    // arbitrary inputs: the anchors and the stored norms depend on it.
    std::mt19937 rng(5);
    std::normal_distribution<float> normal;
    for (int n : kDims) {
        std::vector<float> a(n), b(n);
        for (int j = 0; j < n; ++j) a[j] = normal(rng), b[j] = normal(rng);
        EXPECT_EQ(k::dot_in_order(a.data(), b.data(), n), k::dot_reference(a.data(), b.data(), n))
            << n;
        EXPECT_EQ(k::dot_in_order(a.data(), a.data(), n), k::dot_reference(a.data(), a.data(), n))
            << n;
    }
}

TEST(Kernels, CodeAndByteKernelsEqualReferencesOnIntegers) {
    std::mt19937 rng(3);
    std::uniform_int_distribution<int> code(-128, 127), byte(0, 255);
    for (int n : kDims) {
        std::vector<int8_t> codes(n);
        std::vector<uint8_t> bytes(n);
        for (int j = 0; j < n; ++j) codes[j] = static_cast<int8_t>(code(rng));
        for (int j = 0; j < n; ++j) bytes[j] = static_cast<uint8_t>(byte(rng));
        auto scale = integer_floats(rng, n, 1, 4), pq = integer_floats(rng, n, -5, 5);
        auto q = integer_floats(rng, n, -30, 300);
        EXPECT_EQ(k::dot_scaled_codes(codes.data(), scale.data(), pq.data(), n),
                  k::dot_scaled_codes_reference(codes.data(), scale.data(), pq.data(), n))
            << n;
        EXPECT_EQ(k::l2_sq_bytes(bytes.data(), q.data(), n),
                  k::l2_sq_bytes_reference(bytes.data(), q.data(), n))
            << n;
        auto t = k::cosine_terms_bytes(bytes.data(), q.data(), n);
        auto r = k::cosine_terms_bytes_reference(bytes.data(), q.data(), n);
        EXPECT_EQ(t.dot, r.dot) << n;
        EXPECT_EQ(t.row_sq, r.row_sq) << n;
        EXPECT_EQ(t.query_sq, r.query_sq) << n;
    }
}

TEST(Kernels, SelectionOrders) {
    std::vector<k::ScoredId> pairs = {{3.0f, 4}, {1.0f, 9}, {1.0f, 2}, {NAN, 0}, {2.0f, 1}};
    auto ascending = pairs;
    k::sort_smallest(ascending.data(), 5, 3);
    EXPECT_EQ(ascending[0].id, 2);  // equal keys: smaller id first
    EXPECT_EQ(ascending[1].id, 9);
    EXPECT_EQ(ascending[2].id, 1);

    auto descending = pairs;
    k::select_top_by_score(descending.data(), 5, 5);
    EXPECT_EQ(descending[0].id, 4);
    EXPECT_EQ(descending[1].id, 1);
    EXPECT_EQ(descending[4].id, 0);  // NaN ranks worst

    auto nothing = pairs;
    k::select_top_by_score(nothing.data(), 5, -1);  // a negative size selects nothing
    EXPECT_EQ(nothing[0].id, 4);
    EXPECT_EQ(nothing[3].id, 0);
}

TEST(Kernels, TiledProjectionEqualsTheBlockedDotOfEveryPair) {
    // Every (row, basis row) pair of the tiled kernel keeps the bits of
    // dot_blocked8, whatever the row count (tiles of six and their rest), the
    // basis row count (groups of eight, pairs of groups and their rest) and the
    // dimension (whole blocks of eight and the tail).
    std::mt19937 rng(13);
    std::normal_distribution<float> normal;
    for (int n : kDims) {
        for (int s : {1, 7, 8, 9, 16, 17, 24, 33}) {
            for (int count : {1, 5, 6, 7, 13}) {
                for (bool integers : {true, false}) {
                    std::vector<float> rows, basis;
                    if (integers) {
                        rows = integer_floats(rng, count * n, -20, 20);
                        basis = integer_floats(rng, s * n, -20, 20);
                    } else {
                        rows.resize(static_cast<size_t>(count) * n);
                        basis.resize(static_cast<size_t>(s) * n);
                        for (float& x : rows) x = normal(rng);
                        for (float& x : basis) x = normal(rng);
                    }
                    std::vector<float> interleaved(k::interleaved_basis_size(s, n));
                    k::interleave_basis(basis.data(), s, n, interleaved.data());
                    // One value past the output guards against writes beyond it.
                    std::vector<float> got(static_cast<size_t>(count) * s + 1, -7.0f);
                    std::vector<float> expected(static_cast<size_t>(count) * s);
                    k::project_rows(rows.data(), count, n, interleaved.data(), s, got.data());
                    k::project_rows_reference(rows.data(), count, n, basis.data(), s,
                                              expected.data());
                    EXPECT_EQ(got.back(), -7.0f) << n << " " << s << " " << count;
                    got.pop_back();
                    EXPECT_EQ(got, expected) << n << " " << s << " " << count << " " << integers;
                }
            }
        }
    }
}
