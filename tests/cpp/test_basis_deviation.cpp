// The measured deviation of a basis from orthonormal: never below the
// spectral norm of G - I, close to it where one of its bounds is tight, the
// same bits on any thread count, and stopped by the caller's interrupt.
#include <gtest/gtest.h>
#include <omp.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <thread>
#include <vector>

#include "common/gram_dots.h"
#include "common/interruption.h"
#include "index/proving/certified_bounds.h"

namespace qk = quorel_kelvaro;

namespace {

using Rows = std::vector<float>;

// s orthonormal rows of dim floats from modified Gram-Schmidt in long double.
Rows orthonormal_rows(std::mt19937& rng, int s, int dim) {
    std::normal_distribution<double> normal;
    std::vector<long double> wide(static_cast<size_t>(s) * dim);
    for (auto& value : wide) value = normal(rng);
    for (int r = 0; r < s; ++r) {
        long double* row = wide.data() + static_cast<size_t>(r) * dim;
        for (int p = 0; p < r; ++p) {
            const long double* earlier = wide.data() + static_cast<size_t>(p) * dim;
            long double dot = 0;
            for (int j = 0; j < dim; ++j) dot += row[j] * earlier[j];
            for (int j = 0; j < dim; ++j) row[j] -= dot * earlier[j];
        }
        long double norm = 0;
        for (int j = 0; j < dim; ++j) norm += row[j] * row[j];
        norm = std::sqrt(norm);
        for (int j = 0; j < dim; ++j) row[j] /= norm;
    }
    return Rows(wide.begin(), wide.end());
}

// The spectral norm of G - I for the rows as stored, from G in long double
// and power steps on (G - I)^2: a value from below, accurate to far better
// than the tolerances here.
double spectral_deviation(const Rows& rows, int s, int dim) {
    std::vector<long double> e(static_cast<size_t>(s) * s);
    for (int a = 0; a < s; ++a)
        for (int b = 0; b < s; ++b) {
            long double sum = 0;
            for (int j = 0; j < dim; ++j)
                sum += static_cast<long double>(rows[static_cast<size_t>(a) * dim + j]) *
                       rows[static_cast<size_t>(b) * dim + j];
            e[static_cast<size_t>(a) * s + b] = sum - (a == b ? 1 : 0);
        }
    std::vector<long double> v(static_cast<size_t>(s), 1), w(static_cast<size_t>(s));
    for (int a = 0; a < s; ++a) v[a] += 0.01L * a;
    long double value = 0;
    for (int step = 0; step < 3000; ++step) {
        for (int round = 0; round < 2; ++round) {
            for (int a = 0; a < s; ++a) {
                long double sum = 0;
                for (int b = 0; b < s; ++b) sum += e[static_cast<size_t>(a) * s + b] * v[b];
                w[a] = sum;
            }
            v.swap(w);
        }
        long double norm = 0, previous = 0;
        for (int a = 0; a < s; ++a) norm += v[a] * v[a];
        for (int a = 0; a < s; ++a) previous += w[a] * w[a];
        value = std::sqrt(norm / previous);
        norm = std::sqrt(norm);
        for (auto& x : v) x /= norm;
    }
    return static_cast<double>(value);
}

// Rows with their norms changed row by row: G - I is then close to the
// diagonal of the changes, whose largest entry is the spectral norm while
// the Frobenius norm adds them all up.
Rows unequal_norms(const Rows& rows, int s, int dim, const std::vector<double>& factors) {
    Rows out = rows;
    for (int r = 0; r < s; ++r)
        for (int j = 0; j < dim; ++j)
            out[static_cast<size_t>(r) * dim + j] =
                static_cast<float>(rows[static_cast<size_t>(r) * dim + j] * factors[r]);
    return out;
}

Rows pushed(std::mt19937& rng, const Rows& rows, double size) {
    std::normal_distribution<double> normal;
    Rows out = rows;
    double norm = 0;
    std::vector<double> push(rows.size());
    for (auto& value : push) {
        value = normal(rng);
        norm += value * value;
    }
    norm = std::sqrt(norm);
    for (size_t i = 0; i < rows.size(); ++i) out[i] = static_cast<float>(rows[i] + size * push[i] / norm);
    return out;
}

struct Case {
    const char* what;
    int s, dim;
    // How far above the spectral norm the bound may lie, as a share of it.
    double slack;
};

}  // namespace

TEST(BasisDeviation, NeverBelowTheSpectralNormAndTightWhereOneBoundIs) {
    const Case cases[] = {
        {"orthonormal rows: nothing but rounding", 12, 40, 0.5},
        {"unequal row norms: the Gershgorin bound is tight", 48, 64, 0.02},
        {"one row longer than the others: the deflated bound is tight", 40, 64, 0.02},
        {"a push along a random direction, few rows: the squared bound is close", 6, 30, 0.25},
        {"a push along a random direction, many rows", 64, 128, 1.0},
        {"as many rows as dimensions", 16, 16, 0.02},
    };
    std::mt19937 rng(5);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Rows rows = orthonormal_rows(rng, c.s, c.dim);
        const std::string what = c.what;
        if (what.rfind("unequal", 0) == 0 || what.rfind("as many", 0) == 0) {
            std::uniform_real_distribution<double> spread(-0.015, 0.015);
            std::vector<double> factors(static_cast<size_t>(c.s));
            for (auto& f : factors) f = 1.0 + spread(rng);
            rows = unequal_norms(rows, c.s, c.dim, factors);
        } else if (what.rfind("one row", 0) == 0) {
            std::vector<double> factors(static_cast<size_t>(c.s), 1.0);
            factors[7] = 1.1;
            rows = unequal_norms(rows, c.s, c.dim, factors);
        } else if (what.rfind("a push", 0) == 0) {
            rows = pushed(rng, rows, 0.05);
        }
        const double exact = spectral_deviation(rows, c.s, c.dim);
        const double bound = qk::basis_gram_deviation(rows.data(), c.s, c.dim);
        EXPECT_GE(bound, exact);
        EXPECT_LE(bound, exact * (1.0 + c.slack) + 1e-12) << "spectral norm " << exact;
    }
}

TEST(BasisDeviation, TheUnequalNormsOfTheReportAreFarBelowTheirFrobeniusNorm) {
    // Rows of unequal norm whose G - I has a Frobenius norm of about 0.126:
    // the spectral norm, and the bound, stay near 0.034.
    std::mt19937 rng(9);
    const int s = 64, dim = 128;
    const Rows rows = orthonormal_rows(rng, s, dim);
    std::vector<double> factors(static_cast<size_t>(s));
    for (int r = 0; r < s; ++r) factors[r] = std::sqrt(1.0 + 0.034 * std::cos(0.7 * r));
    const Rows drifted = unequal_norms(rows, s, dim, factors);
    const double bound = qk::basis_gram_deviation(drifted.data(), s, dim);
    EXPECT_GE(bound, spectral_deviation(drifted, s, dim));
    EXPECT_LT(bound, 0.035);
}

TEST(BasisDeviation, MoreRowsThanDimensionsAndValuesThatAreNotFinite) {
    std::mt19937 rng(2);
    Rows rows = orthonormal_rows(rng, 4, 4);
    EXPECT_EQ(qk::basis_gram_deviation(rows.data(), 0, 4), 0.0);
    rows.resize(5 * 4, 0.0f);  // a fifth row of zeros: G is singular
    EXPECT_TRUE(std::isinf(qk::basis_gram_deviation(rows.data(), 5, 4)));
    rows.resize(4 * 4);
    rows[6] = 3e38f;  // its square overflows a float, not the double sums
    EXPECT_TRUE(std::isfinite(qk::basis_gram_deviation(rows.data(), 4, 4)));
    rows[6] = std::numeric_limits<float>::infinity();
    EXPECT_TRUE(std::isinf(qk::basis_gram_deviation(rows.data(), 4, 4)));
    rows[6] = std::numeric_limits<float>::quiet_NaN();
    EXPECT_TRUE(std::isinf(qk::basis_gram_deviation(rows.data(), 4, 4)));
}

TEST(BasisDeviation, SameBitsOnAnyThreadCount) {
    // Large enough for the Gram matrix and the power steps to run over the
    // threads, with a remainder of rows past the groups of four.
    std::mt19937 rng(4);
    const int s = 203, dim = 257;
    const Rows rows = pushed(rng, orthonormal_rows(rng, s, dim), 0.2);
    const int threads = omp_get_max_threads();
    std::vector<double> bounds;
    for (int count : {1, 2, 3, 8}) {
        omp_set_num_threads(count);
        bounds.push_back(qk::basis_gram_deviation(rows.data(), s, dim));
    }
    omp_set_num_threads(threads);
    for (double bound : bounds) EXPECT_EQ(std::memcmp(&bound, &bounds[0], sizeof bound), 0);
}

TEST(BasisDeviation, GramDotsEqualTheirReference) {
    std::mt19937 rng(6);
    std::uniform_real_distribution<float> value(-1.0f, 1.0f);
    const int dims[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 15, 16, 17, 31, 64, 100};
    for (int n : dims) {
        std::vector<float> a(static_cast<size_t>(n)), b(static_cast<size_t>(4 * n));
        for (auto& x : a) x = value(rng);
        for (auto& x : b) x = std::ldexp(value(rng), static_cast<int>(rng() % 60) - 30);
        const float* const others[4] = {b.data(), b.data() + n, b.data() + 2 * n, b.data() + 3 * n};
        double out[4], pair_out[2][4];
        qk::kernels::gram_dots4(a.data(), others, n, out);
        const float* const pair[2] = {a.data(), b.data()};
        qk::kernels::gram_dots2x4(pair, others, n, pair_out);
        for (int r = 0; r < 4; ++r) {
            const double reference = qk::kernels::gram_dot_reference(a.data(), others[r], n);
            EXPECT_EQ(std::memcmp(&out[r], &reference, sizeof reference), 0) << "n " << n << " row " << r;
            EXPECT_EQ(std::memcmp(&pair_out[0][r], &reference, sizeof reference), 0) << "n " << n;
            const double second = qk::kernels::gram_dot_reference(b.data(), others[r], n);
            EXPECT_EQ(std::memcmp(&pair_out[1][r], &second, sizeof second), 0) << "n " << n;
        }
    }
}

TEST(BasisDeviation, StopsWhenTheCallerAsks) {
    auto always = [](void*) { return true; };
    qk::InterruptPollScope scope(always, nullptr);
    qk::InterruptWatch watch;
    // The watch asks the poll only once its interval has passed.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    std::mt19937 rng(1);
    const Rows rows = orthonormal_rows(rng, 8, 8);
    EXPECT_THROW(qk::basis_gram_deviation(rows.data(), 8, 8, &watch), qk::Interrupted);
    // Without a watch the measure does not stop.
    EXPECT_NO_THROW(qk::basis_gram_deviation(rows.data(), 8, 8));
}
