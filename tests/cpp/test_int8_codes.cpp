// The 8-bit code rule and the calibrated scale.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "index/int8_codes.h"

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
