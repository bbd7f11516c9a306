// The generator, the normal source and the two basis makers.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "index/building/projection_bases.h"

namespace qk = quorel_kelvaro;

namespace {

// Largest |<row a, row b> - [a == b]| over the rows of a basis, in double.
double orthonormality_error(const std::vector<float>& basis, int s, int dim) {
    // The check visits all s * s pairs, diagonals included, so for s = 16 it takes 256 dot
    // products; summing in double keeps the check's own rounding well below the 1e-5 and 1e-4
    // limits the tests apply.
    double worst = 0.0;
    for (int a = 0; a < s; ++a)
        for (int b = 0; b < s; ++b) {
            double dot = 0.0;
            for (int j = 0; j < dim; ++j) dot += double(basis[a * dim + j]) * basis[b * dim + j];
            worst = std::max(worst, std::fabs(dot - (a == b ? 1.0 : 0.0)));
        }
    return worst;
}

}  // namespace

// Each seed must give the same outputs as std::mt19937 draw for draw; ASSERT_EQ stops at the first
// mismatch, and the message names the seed and the draw index.
TEST(Mt19937, EqualsTheStandardGeneratorAcrossSeveralTwists) {
    // 0 and 2^32 - 1 reach the ends of the seed range; 2000 draws span three
    // regenerations of the state.
    for (uint32_t seed : {0u, 1u, 106u, 5489u, 2147483648u, 4294967295u}) {
        qk::Mt19937 ours(seed);
        std::mt19937 standard(seed);
        for (int i = 0; i < 2000; ++i) ASSERT_EQ(ours.next(), standard()) << seed << " draw " << i;
    }
}

TEST(UniformValue, RoundsToFloatAndStaysBelowOne) {
    EXPECT_EQ(qk::uniform_from_output(0u), 0.0f);
    // 2^31 giving exactly 0.5 fits a scaling of the 32-bit output by 2^-32.
    EXPECT_EQ(qk::uniform_from_output(1u << 31), 0.5f);
    // 2^32 - 1 and 2^32 - 128 round to 2^32 as floats: the largest float below 1.
    EXPECT_EQ(qk::uniform_from_output(0xffffffffu), 0x1.fffffep-1f);
    EXPECT_EQ(qk::uniform_from_output(0xffffff80u), 0x1.fffffep-1f);
    // 2^32 - 129 rounds down to 2^32 - 256.
    EXPECT_EQ(qk::uniform_from_output(0xffffff7fu), 0x1.fffffep-1f);
    // 0xfffffe80 is 2^32 - 384, exactly halfway between 2^32 - 512 and 2^32 - 256;
    // round-to-nearest-even picks 2^32 - 512, which scales to 1 - 2^-23, written 0x1.fffffcp-1.
    EXPECT_EQ(qk::uniform_from_output(0xfffffe80u), 0x1.fffffcp-1f);
}

TEST(NormalSource, AnAcceptedPairCostsTwoDrawsAndYieldsTwoValues) {
    // Find a seed whose first pair lies inside the unit disc.
    uint32_t seed = 1;
    // The probe repeats the polar method's acceptance test on the first two uniforms: the point
    // must lie in the unit disc and not at the origin. The loop ends at the first seed that
    // passes, so NormalSource accepts its very first pair.
    for (;; ++seed) {
        qk::Mt19937 probe(seed);
        const float x = 2.0f * qk::uniform_value(probe) - 1.0f;
        const float y = 2.0f * qk::uniform_value(probe) - 1.0f;
        // fma rounds x*x + y*y only once, so a borderline r2 is not pushed to the other side of 1.
        const float r2 = std::fma(x, x, y * y);
        if (r2 <= 1.0f && r2 != 0.0f) break;
    }
    // twin follows the same sequence by hand. After two normals, generator must have spent exactly
    // two outputs, which shows that the second value came from the cached pair and not from new
    // draws.
    qk::Mt19937 generator(seed), twin(seed);
    qk::NormalSource normal(generator);
    const float first = normal.next();
    const float second = normal.next();
    EXPECT_TRUE(std::isfinite(first) && std::isfinite(second));
    EXPECT_NE(first, second);
    twin.next();
    twin.next();
    EXPECT_EQ(generator.next(), twin.next());
}

TEST(WrappingAdd, WrapsInTwosComplement) {
    EXPECT_EQ(qk::wrapping_add(64, 42), 106);
    // 1 + 2147483647 wraps to the lowest int, whose bits read as uint32 are 2^31. The cast
    // compares those bits without any signed overflow in the test.
    EXPECT_EQ(static_cast<uint32_t>(qk::wrapping_add(1, 2147483647)), 2147483648u);
    EXPECT_EQ(qk::wrapping_add(-1, 0), -1);
}

TEST(RandomBasis, IsOrthonormalAndReproducible) {
    const int s = 16, dim = 40;
    // Each basis is s rows of dim floats, row-major, as orthonormality_error reads them.
    std::vector<float> a(s * dim), b(s * dim), other(s * dim);
    qk::random_basis(a.data(), s, dim, 42);
    qk::random_basis(b.data(), s, dim, 42);
    qk::random_basis(other.data(), s, dim, 43);
    EXPECT_EQ(a, b);
    EXPECT_NE(a, other);
    EXPECT_LT(orthonormality_error(a, s, dim), 1e-5);
}

TEST(RandomBasis, NoRowsForANonPositiveStageDimension) {
    // The buffer is filled with 7 first, so any write that a stage size of 0 or -3 made would show
    // up.
    std::vector<float> out(8, 7.0f);
    qk::random_basis(out.data(), 0, 8, 42);
    qk::random_basis(out.data(), -3, 8, 42);
    EXPECT_EQ(out, std::vector<float>(8, 7.0f));
}

namespace {

// Rows along the first three coordinate axes with variances 9 : 4 : 1, so
// the leading directions are those axes in that order.
std::vector<float> three_axis_corpus(int n, int dim) {
    // A fixed seed makes every call return the same corpus.
    std::mt19937 rng(3);
    std::normal_distribution<double> normal;
    std::vector<float> x(static_cast<size_t>(n) * dim, 0.0f);
    for (int i = 0; i < n; ++i) {
        x[i * dim + 0] = static_cast<float>(3.0 * normal(rng));
        x[i * dim + 1] = static_cast<float>(2.0 * normal(rng));
        x[i * dim + 2] = static_cast<float>(1.0 * normal(rng));
        // The remaining coordinates have variance 1e-4, far below the smallest leading variance of
        // 1.
        for (int j = 3; j < dim; ++j) x[i * dim + j] = static_cast<float>(0.01 * normal(rng));
    }
    return x;
}

}  // namespace

TEST(PcaBasis, FindsTheLeadingAxesInOrder) {
    const int n = 2000, dim = 12, k = 3;
    const auto x = three_axis_corpus(n, dim);
    std::vector<float> out(k * dim), again(k * dim);
    // The sample equals n, so every row takes part; the second run must give identical bits.
    ASSERT_TRUE(qk::pca_basis(x.data(), n, dim, k, 7, n, false, 200, out.data()));
    ASSERT_TRUE(qk::pca_basis(x.data(), n, dim, k, 7, n, false, 200, again.data()));
    EXPECT_EQ(out, again);
    // Direction c must lie almost on axis c. Only the magnitude is checked, because an
    // eigenvector's sign is arbitrary.
    for (int c = 0; c < k; ++c) EXPECT_GT(std::fabs(out[c * dim + c]), 0.999) << c;
    EXPECT_LT(orthonormality_error(out, k, dim), 1e-4);
}

TEST(PcaBasis, OneStepPerDirectionWhenIterationsAreNotPositive) {
    const int n = 200, dim = 6, k = 2;
    const auto x = three_axis_corpus(n, dim);
    std::vector<float> zero_steps(k * dim), one_step(k * dim);
    // Zero iterations must give the same bits as one iteration.
    ASSERT_TRUE(qk::pca_basis(x.data(), n, dim, k, 7, n, true, 0, zero_steps.data()));
    ASSERT_TRUE(qk::pca_basis(x.data(), n, dim, k, 7, n, true, 1, one_step.data()));
    EXPECT_EQ(zero_steps, one_step);
}

TEST(PcaBasis, RefusesWithoutTouchingTheOutput) {
    const int dim = 4;
    const std::vector<float> rows = {1, 2, 3, 4, 4, 3, 2, 1};
    const std::vector<float> zeros(8, 0.0f);
    struct Case {
        const char* why;
        const float* x;
        int n, k, sample;
    } cases[] = {
        {"no direction asked for", rows.data(), 2, 0, 10},
        {"more directions than dimensions", rows.data(), 2, dim + 1, 10},
        {"empty corpus", rows.data(), 0, 1, 10},
        {"sample of zero rows", rows.data(), 2, 1, 0},
        {"negative sample", rows.data(), 2, 1, -5},
        {"all-zero rows give a zero trace", zeros.data(), 2, 1, 10},
    };
    for (const Case& c : cases) {
        // 20 floats is (dim + 1) * dim, the largest output any case could ask for; refilling with
        // 7 for each case catches a partial write.
        std::vector<float> out(20, 7.0f);
        EXPECT_FALSE(qk::pca_basis(c.x, c.n, dim, c.k, 7, c.sample, true, 10, out.data())) << c.why;
        EXPECT_EQ(out, std::vector<float>(20, 7.0f)) << c.why;
    }
}
