// The vectorised kernels against their scalar references, exactly, on
// integer-valued inputs over dimensions that reach every tail.
#include <gtest/gtest.h>

#include <cmath>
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

namespace {

// A stage table of rows rows of n values and everything a bound reads.
struct StageFixture {
    int n;
    std::vector<int8_t> codes;
    std::vector<float> floats, residuals, scale, pq;
    k::StageBoundTerms terms;

    StageFixture(std::mt19937& rng, int n_, int rows, bool integers) : n(n_) {
        std::uniform_int_distribution<int> code(-128, 127);
        std::normal_distribution<float> normal;
        codes.resize(static_cast<size_t>(rows) * n);
        for (auto& c : codes) c = static_cast<int8_t>(code(rng));
        if (integers) {
            floats = integer_floats(rng, rows * n, -20, 20);
            residuals = integer_floats(rng, rows, 0, 9);
            scale = integer_floats(rng, n, 1, 4);
            pq = integer_floats(rng, n, -5, 5);
        } else {
            auto draw = [&](int count, float spread) {
                std::vector<float> v(count);
                for (auto& x : v) x = spread * normal(rng);
                return v;
            };
            floats = draw(rows * n, 1.0f);
            residuals = draw(rows, 0.3f);
            for (auto& e : residuals) e = std::fabs(e);
            scale = draw(n, 0.01f);
            for (auto& t : scale) t = std::fabs(t) + 1e-3f;
            pq = draw(n, 0.2f);
        }
        terms.pq = pq.data();
        terms.scale = scale.data();
        terms.size = n;
        terms.qr = integers ? 3.0f : 0.61f;
        terms.qm = integers ? 2.0f : 0.013f;
        terms.margin = integers ? 1.0f : 1e-5f;
    }
    const int8_t* code_row(int32_t id) const { return codes.data() + static_cast<size_t>(id) * n; }
    const float* float_row(int32_t id) const { return floats.data() + static_cast<size_t>(id) * n; }
};

const int kBlockCounts[] = {1, 7, 8, 9, 16, 23};

}  // namespace

TEST(StageBoundKernels, BlocksEqualTheScalarReferencesOnIntegers) {
    std::mt19937 rng(13);
    for (int n : kDims) {
        const int rows = 40;
        StageFixture f(rng, n, rows, true);
        for (int count : kBlockCounts) {
            const int32_t first = 3;
            std::vector<float> codes_out(count), floats_out(count);
            k::stage_bounds_of_codes(f.codes.data(), f.residuals.data(), nullptr, first, count,
                                     f.terms, codes_out.data());
            k::stage_bounds_of_floats(f.floats.data(), f.residuals.data(), nullptr, first, count,
                                      f.terms, floats_out.data());
            for (int r = 0; r < count; ++r) {
                const int32_t id = first + r;
                EXPECT_EQ(codes_out[r], k::stage_bound_of_codes_reference(
                                            f.code_row(id), f.residuals[id], f.terms))
                    << n << " " << count << " " << r;
                EXPECT_EQ(floats_out[r], k::stage_bound_of_floats_reference(
                                             f.float_row(id), f.residuals[id], f.terms))
                    << n << " " << count << " " << r;
            }
        }
    }
}

TEST(StageBoundKernels, BlocksKeepTheBitsOfOneDocumentAtATimeOnAnyInput) {
    // The staged search used to bound one document at a time with
    // dot_scaled_codes and dot; the block kernels, gathered by id list or
    // contiguous, must give those very bits, and so must the references.
    std::mt19937 rng(17);
    for (int n : kDims) {
        const int rows = 64;
        StageFixture f(rng, n, rows, false);
        std::vector<int32_t> ids;
        for (int32_t id = rows - 1; id >= 0; id -= 3) ids.push_back(id);
        const int count = static_cast<int>(ids.size());
        std::vector<float> listed(count), contiguous(rows), listed_floats(count);
        k::stage_bounds_of_codes(f.codes.data(), f.residuals.data(), ids.data(), 0, count, f.terms,
                                 listed.data());
        k::stage_bounds_of_codes(f.codes.data(), f.residuals.data(), nullptr, 0, rows, f.terms,
                                 contiguous.data());
        k::stage_bounds_of_floats(f.floats.data(), f.residuals.data(), ids.data(), 0, count,
                                  f.terms, listed_floats.data());
        for (int r = 0; r < count; ++r) {
            const int32_t id = ids[r];
            const float one_code = std::fma(f.residuals[id], f.terms.qr,
                                            k::dot_scaled_codes(f.code_row(id), f.scale.data(),
                                                                f.pq.data(), n)) +
                                   f.terms.qm + f.terms.margin;
            const float one_float =
                std::fma(f.residuals[id], f.terms.qr, k::dot(f.float_row(id), f.pq.data(), n)) +
                f.terms.margin;
            EXPECT_EQ(listed[r], one_code) << n << " " << r;
            EXPECT_EQ(contiguous[id], one_code) << n << " " << r;
            EXPECT_EQ(k::stage_bound_of_codes_reference(f.code_row(id), f.residuals[id], f.terms),
                      one_code)
                << n << " " << r;
            EXPECT_EQ(listed_floats[r], one_float) << n << " " << r;
            EXPECT_EQ(k::stage_bound_of_floats_reference(f.float_row(id), f.residuals[id], f.terms),
                      one_float)
                << n << " " << r;
        }
    }
}
