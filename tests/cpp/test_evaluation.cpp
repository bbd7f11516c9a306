// The fixed-order squared distance over more than one coordinate, which the
// module function cannot reach.
#include <gtest/gtest.h>

#include <cstdint>

#include "index/evaluation/evaluation.h"

using quorel_kelvaro::l2_sq;

TEST(L2Sq, SumsSquaredDifferencesOfBytesAndFloats) {
    const uint8_t v[] = {3, 4};
    const float q[] = {0.0f, 0.0f};
    EXPECT_EQ(l2_sq(v, q, 2), 25.0f);
    EXPECT_EQ(l2_sq(v, q, 0), 0.0f);
    EXPECT_EQ(l2_sq(v, q, -1), 0.0f);
    const uint8_t top[] = {255};
    const float below[] = {-0.5f};
    EXPECT_EQ(l2_sq(top, below, 1), 65280.25f);
}

// 4096^2 = 2^24, where the spacing of floats is 2: a square of 1 added after
// it is lost (2^24 + 1 rounds to even), added before it survives.
TEST(L2Sq, AddsInTheOrderOfTheCoordinates) {
    const uint8_t big_first_v[] = {0, 1, 1};
    const float big_first_q[] = {-4096.0f, 0.0f, 0.0f};
    EXPECT_EQ(l2_sq(big_first_v, big_first_q, 3), 16777216.0f);
    const uint8_t big_last_v[] = {1, 1, 0};
    const float big_last_q[] = {0.0f, 0.0f, -4096.0f};
    EXPECT_EQ(l2_sq(big_last_v, big_last_q, 3), 16777218.0f);
}

// 1 + 4097^2 = 16785410 is a float; rounding 4097^2 = 16785409 first (to the
// even 16785408) and adding 1 would give 16785408.
TEST(L2Sq, FusesEachSquareIntoTheRunningSum) {
    const uint8_t v[] = {1, 0};
    const float q[] = {0.0f, -4097.0f};
    EXPECT_EQ(l2_sq(v, q, 2), 16785410.0f);
}
