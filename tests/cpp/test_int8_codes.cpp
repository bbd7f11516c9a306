// The 8-bit code rule and the calibrated scale.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "index/building/int8_codes.h"
#include "index/building/row_projection.h"

namespace qk = quorel_kelvaro;

TEST(Int8Code, TableOfValuesOnUnitScale) {
    struct Case {
        float p;
        int code;
        const char* why;
    } cases[] = {
        {0.0f, 0, "zero"},
        {-0.0f, 0, "negative zero counts as positive and still gives 0"},
        {0.49999997f, 1, "q + 0.5 rounds up to 1 before the truncation"},
        {-0.49999997f, -1, "the same on the negative side"},
        {126.49999f, 126, "just below a half stays"},
        {2.5f, 3, "a half goes away from zero"},
        {-2.5f, -3, "a half goes away from zero, negative"},
        {127.5f, 127, "t = 128 clamps"},
        {-128.5f, -128, "t = -129 clamps"},
        {3e9f, 127, "a quotient beyond int32 clamps as a value"},
        {-3e9f, -128, "the same, negative"},
        {std::numeric_limits<float>::infinity(), 127, "infinity clamps"},
        {std::numeric_limits<float>::quiet_NaN(), 0, "a NaN gives no contribution"},
    };
    for (const Case& c : cases) EXPECT_EQ(qk::int8_code(c.p, 1.0f), c.code) << c.why;
}

TEST(Int8Code, ReportsAClampOnlyBeyondTheRange) {
    struct Case {
        float p;
        bool clamps;
        const char* why;
    } cases[] = {
        {0.0f, false, "zero"},
        {127.49f, false, "t just below 128 gives 127 within half a step"},
        {-128.49f, false, "t just above -129 gives -128 within half a step"},
        {127.5f, true, "t = 128 clamps to 127"},
        {-128.5f, true, "t = -129 clamps to -128"},
        {3e9f, true, "a quotient beyond int32"},
        {std::numeric_limits<float>::infinity(), true, "infinity"},
        {std::numeric_limits<float>::quiet_NaN(), true, "a NaN stands for no value"},
    };
    for (const Case& c : cases) EXPECT_EQ(qk::int8_code_clamps(c.p, 1.0f), c.clamps) << c.why;
    EXPECT_TRUE(qk::int8_code_clamps(1.0f, 1e-10f));
    EXPECT_FALSE(qk::int8_code_clamps(12.0f, 0.1f));
}

TEST(Int8Code, DividesByTheScale) {
    // 0.65f / 0.1f is just below 6.5 (code 6); 0.65f times the float
    // reciprocal of 0.1f is 6.5 (code 7).
    EXPECT_EQ(qk::int8_code(0.65f, 0.1f), 6);
    EXPECT_EQ(qk::int8_code(-0.65f, 0.1f), -6);
    EXPECT_EQ(qk::int8_code(-12.0f, 4.0f), -3);
    EXPECT_EQ(qk::int8_code(1.0f, 1e-10f), 127);
}

TEST(CalibratedScale, CalibrationValuesMapWithinPlusMinus121) {
    std::mt19937 rng(11);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    for (int trial = 0; trial < 50; ++trial) {
        std::vector<float> values(200);
        float max_abs = 0.0f;
        for (float& v : values) {
            v = normal(rng) * static_cast<float>(trial + 1) * 0.37f;
            max_abs = std::max(max_abs, std::fabs(v));
        }
        const float scale = qk::calibrated_scale(max_abs);
        int largest = 0;
        for (float v : values) {
            const int c = qk::int8_code(v, scale);
            EXPECT_LE(std::abs(c), 121) << v;
            largest = std::max(largest, std::abs(c));
        }
        EXPECT_GE(largest, 120);  // the scale is tight, not just safe
    }
}

TEST(CalibratedScale, FloorOfTenToTheMinusTen) {
    EXPECT_EQ(qk::calibrated_scale(0.0f), 1e-10f);
    EXPECT_EQ(qk::calibrated_scale(1e-12f), 1e-10f);
    EXPECT_EQ(qk::calibrated_scale(127.0f), 1.05f);
    EXPECT_EQ(qk::calibrated_scale(254.0f), 2.0f * 1.05f);
}

// ---------------------------------------------------------------------------
// The vector rule, eight codes by one division, against the scalar rule.

namespace {

// Codes of eight values by the vector rule compared lane by lane with the
// scalar rule, and its clamp report with the scalar reports of the lanes; the
// same eight values also in each quarter of a 32-code call, whose packing
// reorders the groups.
void expect_vector_rule_equals_scalar(const float* p, const float* s, const char* what) {
    int8_t codes[8];
    const bool clamped = qk::int8_codes8(p, s, codes);
    bool any = false;
    for (int b = 0; b < 8; ++b) {
        EXPECT_EQ(codes[b], qk::int8_code(p[b], s[b])) << what << ": p " << p[b] << " s " << s[b];
        any = any || qk::int8_code_clamps(p[b], s[b]);
    }
    EXPECT_EQ(clamped, any) << what;
    for (int quarter = 0; quarter < 4; ++quarter) {
        float p32[32], s32[32];
        for (int e = 0; e < 32; ++e) {
            p32[e] = static_cast<float>(e % 7) * 3.0f - 9.0f;  // codes -9 .. 9, no clamp
            s32[e] = 1.0f;
        }
        for (int b = 0; b < 8; ++b) {
            p32[8 * quarter + b] = p[b];
            s32[8 * quarter + b] = s[b];
        }
        int8_t codes32[32];
        EXPECT_EQ(qk::int8_codes32(p32, s32, codes32), any) << what << " quarter " << quarter;
        for (int e = 0; e < 32; ++e)
            EXPECT_EQ(codes32[e], qk::int8_code(p32[e], s32[e])) << what << " quarter " << quarter;
    }
}

}  // namespace

TEST(Int8CodeVector, EdgeValuesInEveryLane) {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float edges[] = {0.0f,      -0.0f,     0.49999997f, -0.49999997f, 0.5f,  -0.5f,
                           126.49999f, 2.5f,     -2.5f,       127.49f,      127.5f, -128.49f,
                           -128.5f,   3e9f,      -3e9f,       inf,          -inf,  nan,
                           1e-45f,    -1e-45f,   0.65f,       -0.65f,       1.0f,  -12.0f};
    const float scales[] = {1.0f, 0.1f, 4.0f, 1e-10f, 3e38f};
    for (float scale : scales) {
        for (float edge : edges) {
            for (int lane = 0; lane < 8; ++lane) {
                // The edge value in one lane, code-neutral values around it, so
                // the clamp report must come from that lane alone.
                float p[8] = {1, 2, 3, 4, 5, 6, 7, 8}, s[8];
                for (float& x : s) x = 1.0f;
                p[lane] = edge;
                s[lane] = scale;
                expect_vector_rule_equals_scalar(p, s, "edge");
            }
        }
    }
}

TEST(Int8CodeVector, RandomValuesAndBitPatterns) {
    std::mt19937 rng(23);
    std::normal_distribution<float> normal;
    std::uniform_real_distribution<float> scale_of(1e-3f, 2.0f);
    std::uniform_int_distribution<uint32_t> bits;
    for (int trial = 0; trial < 20000; ++trial) {
        float p[8], s[8];
        for (int b = 0; b < 8; ++b) {
            s[b] = scale_of(rng);
            if (trial % 2 == 0) {
                p[b] = normal(rng) * 150.0f * s[b];
            } else {
                // Any bit pattern: subnormals, huge values, infinities, NaNs.
                const uint32_t pattern = bits(rng);
                std::memcpy(&p[b], &pattern, sizeof pattern);
            }
        }
        expect_vector_rule_equals_scalar(p, s, trial % 2 == 0 ? "normal" : "bit pattern");
    }
}

TEST(Int8CodeVector, RowsOfAnyLengthCodeAsTheScalarRule) {
    // store_codes takes 32 or eight codes at a time and the rest one by one.
    std::mt19937 rng(29);
    std::uniform_real_distribution<float> scale_of(0.05f, 2.0f), quotient(-120.0f, 120.0f);
    for (int s : {1, 7, 8, 9, 15, 16, 17, 31, 32, 33, 41, 64, 100}) {
        std::vector<float> p(s), scale(s);
        for (int j = 0; j < s; ++j) {
            scale[j] = scale_of(rng);
            p[j] = quotient(rng) * scale[j];
        }
        p[s - 1] = 1e9f;  // the last code clamps, in the tail or in a vector group
        std::vector<int8_t> codes(s);
        EXPECT_TRUE(qk::store_codes(p.data(), scale.data(), s, codes.data())) << s;
        for (int j = 0; j < s; ++j)
            EXPECT_EQ(codes[j], qk::int8_code(p[j], scale[j])) << s << " " << j;
        p[s - 1] = 0.0f;
        EXPECT_FALSE(qk::store_codes(p.data(), scale.data(), s, codes.data())) << s;
    }
}
