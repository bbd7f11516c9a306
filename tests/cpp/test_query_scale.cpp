// Cosine queries of extreme norm: which are scaled, by which power of two,
// and that the scaling loses nothing.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "common/query_scale.h"

namespace qk = quorel_kelvaro;

namespace {

// Summing squares in double keeps float values near 3e38 from overflowing and subnormals from
// vanishing.
double squared_norm(const std::vector<float>& q) {
    double s = 0.0;
    for (float x : q) s += static_cast<double>(x) * x;
    return s;
}

// ldexp scales each standard normal by 2^exponent exactly, unless the result leaves the normal
// float range; exponent -135 gives subnormals, which may round.
std::vector<float> normal_query(int d, unsigned seed, int exponent) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> pick(0.0f, 1.0f);
    std::vector<float> q(d);
    for (float& x : q) x = std::ldexp(pick(rng), exponent);
    return q;
}

// memcmp tells -0.0 from 0.0 and compares NaN payloads, which == cannot do.
bool same_bits(const float* a, const float* b, int d) { return std::memcmp(a, b, sizeof(float) * d) == 0; }

struct Case {
    std::string why;
    std::vector<float> query;
};

}  // namespace

TEST(QueryScale, QueriesInRangeZeroOrNotFiniteAreUsedAsTheyAre) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // {2^30, 0} has a squared norm of exactly 2^60 and {0, 2^-19} exactly 2^-38, so both ends of
    // the range count as in range. 128 bytes of 255 give 128 * 65025 = 8,323,200, about 2^23. A
    // NaN or an infinity leaves the query unscaled.
    const std::vector<Case> cases = {
        {"unit", {0.6f, -0.8f}},
        {"byte values", std::vector<float>(128, 255.0f)},
        {"squared norm exactly 2^60", {std::ldexp(1.0f, 30), 0.0f}},
        {"squared norm exactly 2^-38", {0.0f, std::ldexp(1.0f, -19)}},
        {"ordinary, 2^-15 apart from unit", normal_query(64, 3, -15)},
        {"zero", std::vector<float>(16, 0.0f)},
        {"negative zero", {-0.0f, 0.0f}},
        {"a NaN beside a huge value", {1e30f, nan}},
        {"an infinity", {inf, 1e-30f}},
        {"no values", {}},
    };
    for (const Case& c : cases) {
        const int d = static_cast<int>(c.query.size());
        EXPECT_EQ(qk::cosine_scale_exponent(c.query.data(), d), 0) << c.why;
        std::vector<float> storage;
        // For these cases the query's own pointer must come back and storage must stay empty, so
        // no copy is made.
        EXPECT_EQ(qk::cosine_query_in_range(c.query.data(), d, storage), c.query.data()) << c.why;
        EXPECT_TRUE(storage.empty()) << c.why;
    }
}

TEST(QueryScale, QueriesOutOfRangeAreScaledExactlyNearUnitNorm) {
    std::vector<float> just_above(3, 0.0f);
    // Raising 2^30 by one ulp makes the squared norm just exceed 2^60; the nextafter on the next
    // lines lowers 2^-19 by one ulp, just under 2^-38.
    just_above[0] = std::nextafter(std::ldexp(1.0f, 30), 2e30f);
    std::vector<float> just_below(3, 0.0f);
    just_below[2] = std::nextafter(std::ldexp(1.0f, -19), 0.0f);
    std::vector<float> subnormal(5, 0.0f);
    subnormal[1] = std::numeric_limits<float>::denorm_min();
    subnormal[3] = -3 * std::numeric_limits<float>::denorm_min();
    std::vector<float> wide = normal_query(8, 5, 120);  // non-zero values 2^130 apart
    wide[2] = std::ldexp(1.0f, -10);
    wide[6] = -std::ldexp(1.5f, -12);
    // 32 values near 2^53 give a squared norm of about 2^111; 32 values near 2^-66 give about
    // 2^-127. Both lie well outside the range.
    const std::vector<Case> cases = {
        {"squared norm just above 2^60", just_above},
        {"squared norm just below 2^-38", just_below},
        {"1e16", normal_query(32, 7, 53)},
        {"1e-20", normal_query(32, 8, -66)},
        {"2^100", normal_query(100, 9, 100)},
        {"2^-100", normal_query(100, 10, -100)},
        {"near the float limit", std::vector<float>(7, 3e38f)},
        {"subnormal values only", subnormal},
        {"values 2^130 apart, scaled down", wide},
    };
    for (const Case& c : cases) {
        const int d = static_cast<int>(c.query.size());
        const int exponent = qk::cosine_scale_exponent(c.query.data(), d);
        ASSERT_NE(exponent, 0) << c.why;
        std::vector<float> storage;
        const float* scaled = qk::cosine_query_in_range(c.query.data(), d, storage);
        // Once a query is out of range, the result must live in storage and match the query's
        // length.
        ASSERT_EQ(scaled, storage.data()) << c.why;
        ASSERT_EQ(storage.size(), c.query.size()) << c.why;
        float largest = 0.0f;
        for (int j = 0; j < d; ++j) {
            // Scaled back, every value is the one given: nothing was rounded.
            EXPECT_EQ(std::ldexp(scaled[j], -exponent), c.query[j]) << c.why << " at " << j;
            // No scaled value may be subnormal, because that would have meant rounding during the
            // shift.
            EXPECT_TRUE(scaled[j] == 0.0f || std::isnormal(scaled[j])) << c.why << " at " << j;
            largest = std::max(largest, std::fabs(scaled[j]));
        }
        // The largest magnitude of at least 0.5 shows that the scaling did not leave the query
        // needlessly small.
        EXPECT_GE(largest, 0.5f) << c.why;
        // In range now: scaling again changes nothing.
        EXPECT_EQ(qk::cosine_scale_exponent(scaled, d), 0) << c.why;
        const double squares = squared_norm(storage);
        // The squared norm is checked in double against the named bounds, so the test itself
        // neither overflows nor underflows.
        EXPECT_GE(squares, std::ldexp(1.0, qk::kLeastQuerySquaredNormExponent)) << c.why;
        EXPECT_LE(squares, std::ldexp(1.0, qk::kGreatestQuerySquaredNormExponent)) << c.why;
    }
}

TEST(QueryScale, ValuesTooFarApartKeepTheQueryInRange) {
    // The largest float beside the smallest subnormal: no power of two keeps
    // both, so the small one may round, but the query lands in range and the
    // large one is kept exactly.
    const std::vector<float> q = {3.4e38f, std::numeric_limits<float>::denorm_min(), -1e30f};
    const int exponent = qk::cosine_scale_exponent(q.data(), 3);
    std::vector<float> storage;
    const float* scaled = qk::cosine_query_in_range(q.data(), 3, storage);
    EXPECT_EQ(std::ldexp(scaled[0], -exponent), q[0]);
    EXPECT_EQ(std::ldexp(scaled[2], -exponent), q[2]);
    EXPECT_EQ(qk::cosine_scale_exponent(scaled, 3), 0);
    // The two large values must still square and sum to a finite float after the scaling.
    EXPECT_TRUE(std::isfinite(scaled[0] * scaled[0] + scaled[2] * scaled[2]));
}

TEST(QueryScale, BatchScalesOnlyItsRowsOutOfRange) {
    const int d = 4;
    const std::vector<float> ordinary = {1.0f, 2.0f, 3.0f, 4.0f};
    std::vector<float> storage;
    // A single in-range row, or a count of zero or below, returns the given pointer and leaves
    // storage unfilled.
    EXPECT_EQ(qk::cosine_queries_in_range(ordinary.data(), 1, d, storage), ordinary.data());
    EXPECT_TRUE(storage.empty());
    EXPECT_EQ(qk::cosine_queries_in_range(ordinary.data(), 0, d, storage), ordinary.data());
    EXPECT_EQ(qk::cosine_queries_in_range(ordinary.data(), -3, d, storage), ordinary.data());
    EXPECT_TRUE(storage.empty());

    // In range, huge, zero, tiny.
    const std::vector<float> rows = {1.0f, 2.0f,   3.0f, 4.0f,   1e30f, -2e30f, 0.0f, 5e29f,
                                     0.0f, 0.0f,   0.0f, 0.0f,   1e-20f, 0.0f,  3e-20f, -1e-21f};
    // One out-of-range row makes the whole batch move into storage. Rows 0 and 2 must be copied
    // bit for bit, and rows 1 and 3 must each equal their own single-query scaling, so every row
    // gets its own exponent.
    const float* scaled = qk::cosine_queries_in_range(rows.data(), 4, d, storage);
    ASSERT_EQ(scaled, storage.data());
    ASSERT_EQ(storage.size(), rows.size());
    EXPECT_TRUE(same_bits(scaled, rows.data(), d));
    EXPECT_TRUE(same_bits(scaled + 2 * d, rows.data() + 2 * d, d));
    for (int i : {1, 3}) {
        const float* given = rows.data() + i * d;
        const int exponent = qk::cosine_scale_exponent(given, d);
        ASSERT_NE(exponent, 0) << i;
        std::vector<float> alone;
        EXPECT_TRUE(same_bits(scaled + i * d, qk::cosine_query_in_range(given, d, alone), d)) << i;
    }
}

// Float rows of a cosine corpus share the rule with their own range: the
// products of a row's and a query's squared norms then stay finite and their
// roots above the zero guard of 1e-10.
TEST(QueryScale, RowsAreBroughtIntoTheirOwnRange) {
    struct RowCase {
        std::string why;
        std::vector<float> row;
        bool scaled;
    };
    // Rows have a higher lower bound than queries: 0.99 * 2^-10 squares to about 0.98 * 2^-20.
    // That is scaled as a row even though it would be left alone as a query, while exactly 2^-20
    // is left unscaled.
    const std::vector<RowCase> cases = {
        {"unit", {0.6f, -0.8f}, false},
        {"squared norm exactly 2^-20", {std::ldexp(1.0f, -10), 0.0f}, false},
        {"squared norm just below 2^-20, in the query's range", {std::ldexp(0.99f, -10), 0.0f}, true},
        {"squared norm exactly 2^60", {std::ldexp(1.0f, 30), 0.0f}, false},
        {"squares that overflow", normal_query(64, 5, 70), true},
        {"squares that underflow", normal_query(64, 6, -70), true},
        {"subnormal values", normal_query(64, 7, -135), true},
        {"zero", std::vector<float>(8, 0.0f), false},
    };
    for (const RowCase& c : cases) {
        const int d = static_cast<int>(c.row.size());
        const int exponent = qk::row_scale_exponent(c.row.data(), d);
        EXPECT_EQ(exponent != 0, c.scaled) << c.why;
        std::vector<float> moved(c.row.size());
        // An exponent of 0 makes this a plain copy, so rows left unscaled go through the same
        // checks.
        qk::scale_by_power_of_two(c.row.data(), d, exponent, moved.data());
        const double squares = squared_norm(moved);
        // The zero row is skipped, since no power of two lifts a squared norm of 0.
        if (squares > 0.0) {
            EXPECT_GE(squares, std::ldexp(1.0, qk::kLeastRowSquaredNormExponent)) << c.why;
            EXPECT_LE(squares, std::ldexp(1.0, qk::kGreatestRowSquaredNormExponent)) << c.why;
        }
        // Exact: scaled back, every bit returns.
        std::vector<float> back(c.row.size());
        // Scaling by -exponent must restore every bit, including the subnormal rows; this holds
        // only if the forward shift rounded nothing.
        qk::scale_by_power_of_two(moved.data(), d, -exponent, back.data());
        EXPECT_TRUE(same_bits(back.data(), c.row.data(), d)) << c.why;
    }
}
