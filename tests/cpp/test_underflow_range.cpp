// The certificates take rounding as relative only while every value that
// enters the bounds is 0 or at least kSmallestCertifiedMagnitude in
// magnitude: then no product, square or sum of them, in any order, fused or
// not, falls below FLT_MIN. These cases try to break that on values packed
// just above the floor, where cancellation is most likely.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "index/proving/certified_bounds.h"

namespace qk = quorel_kelvaro;

namespace {

bool zero_or_normal(float x) { return x == 0.0f || std::fabs(x) >= FLT_MIN; }

// Values of magnitude 0 or in [floor, floor * 2^spread), random signs, with
// neighbours close enough to cancel.
std::vector<float> values_above_the_floor(std::mt19937& rng, int count, int spread) {
    std::uniform_real_distribution<float> mantissa(1.0f, 2.0f);
    std::uniform_int_distribution<int> exponent(0, spread), coin(0, 9);
    std::vector<float> values;
    for (int i = 0; i < count; ++i) {
        if (coin(rng) == 0) {
            values.push_back(0.0f);
            continue;
        }
        float v = std::ldexp(mantissa(rng), exponent(rng)) * qk::kSmallestCertifiedMagnitude;
        if (coin(rng) < 3 && !values.empty() && values.back() != 0.0f)
            v = std::nextafter(values.back(), 0.0f);  // nearly the last one
        values.push_back(coin(rng) < 5 ? v : -v);
    }
    return values;
}

TEST(UnderflowRange, SumsOfProductsAboveTheFloorStayNormalInEveryOrder) {
    std::mt19937 rng(11);
    for (int trial = 0; trial < 4000; ++trial) {
        const int n = 1 + static_cast<int>(rng() % 40);
        const int spread = static_cast<int>(rng() % 12);
        std::vector<float> a = values_above_the_floor(rng, n, spread);
        std::vector<float> b = values_above_the_floor(rng, n, spread);
        if (trial % 3 == 0) {
            b = a;  // squares, and sums of them
        } else {
            // Terms that nearly cancel the one before: a one step closer to
            // 0, b of the other sign.
            for (int i = 1; i < n; i += 2) {
                a[i] = std::nextafter(a[i - 1], 0.0f);
                b[i] = -b[i - 1];
            }
        }
        float plain = 0.0f, fused = 0.0f, backwards = 0.0f;
        for (int i = 0; i < n; ++i) {
            const float product = a[i] * b[i];
            ASSERT_TRUE(zero_or_normal(product));
            plain += product;
            fused = std::fma(a[i], b[i], fused);
            backwards = std::fma(a[n - 1 - i], b[n - 1 - i], backwards);
            ASSERT_TRUE(zero_or_normal(plain) && zero_or_normal(fused) && zero_or_normal(backwards))
                << "trial " << trial << " term " << i;
        }
        // Eight lanes summed apart, then together, as the kernels do.
        float lanes[8] = {};
        for (int i = 0; i < n; ++i) lanes[i % 8] = std::fma(a[i], b[i], lanes[i % 8]);
        float total = 0.0f;
        for (float lane : lanes) {
            total += lane;
            ASSERT_TRUE(zero_or_normal(lane) && zero_or_normal(total));
        }
    }
}

TEST(UnderflowRange, BelowTheFloorSquaresUnderflow) {
    // The rows the floor turns away: their squares round to 0 or lose bits.
    const float tiny = 2.6e-23f;
    EXPECT_LT(tiny, qk::kSmallestCertifiedMagnitude);
    EXPECT_FALSE(zero_or_normal(tiny * tiny) && tiny * tiny != 0.0f);
    EXPECT_EQ(tiny * tiny, 0.0f);
}

TEST(UnderflowRange, SmallestNonzeroMagnitudeSkipsZerosAndNotANumber) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const std::vector<float> values = {0.0f, -3.0f, nan, -0.0f, 2e-30f, 5.0f, -1e-31f};
    EXPECT_EQ(qk::smallest_nonzero_magnitude(values.data(), 7), 1e-31f);
    EXPECT_EQ(qk::smallest_nonzero_magnitude(values.data(), 2), 3.0f);
    EXPECT_EQ(qk::smallest_nonzero_magnitude(values.data(), 1), std::numeric_limits<float>::infinity());
    EXPECT_EQ(qk::smallest_nonzero_magnitude(values.data(), 0), std::numeric_limits<float>::infinity());
    EXPECT_EQ(qk::smallest_nonzero_magnitude(values.data(), -4), std::numeric_limits<float>::infinity());
}

}  // namespace
