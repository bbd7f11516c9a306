// The vectorised kernels against their scalar versions over dimensions that
// reach every tail: bit for bit against the _reference twins on any input, and
// against the plain index-order loops (_plain) on integer-valued inputs, where
// no addition rounds and the order cannot show.
#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <random>
#include <vector>

#include "common/byte_row_scans.h"
#include "common/instruction_set.h"
#include "common/lane_sums.h"
#include "common/pair_dots.h"
#include "common/pair_scores.h"
#include "common/projection_tiles.h"
#include "common/projection_tiles_wide.h"
#include "common/query_block_tiles.h"
#include "common/run_selection.h"
#include "common/scored_id.h"
#include "common/stage_bound_terms.h"
#include "common/stage_bounds.h"
#include "common/thread_share.h"
#include "common/top_k_selection.h"

namespace k = quorel_kelvaro::kernels;

namespace {

// Dimensions below, at and just past multiples of 8 and 16, plus 31, 64 and 100 (twelve blocks of
// eight and 4 left over), so a kernel that steps in groups of eight or sixteen meets whole groups
// and every kind of leftover.
const int kDims[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 15, 16, 17, 31, 64, 100};

// Why a sixteen-lane test does not run: it reports a skip, not a pass.
constexpr const char* kNoAvx512 = "the processor has no AVX-512F: the sixteen-lane variant cannot run here";

// Whole numbers in [lo, hi], both ends included, stored as floats. With these small ranges every
// product and partial sum stays an integer below 2^24, so it is exact in float and any order of
// additions gives the same bits. For example, 100 values in [-20, 20] give products of at most 400
// and a dot of at most 40000.
std::vector<float> integer_floats(std::mt19937& rng, int n, int lo, int hi) {
    std::uniform_int_distribution<int> pick(lo, hi);
    std::vector<float> v(n);
    for (auto& x : v) x = static_cast<float>(pick(rng));
    return v;
}

}  // namespace

// The vectorised dot and the three sums of cosine_terms are checked against loops that add in
// index order; on integers the two can differ only through a wrong term, not through rounding.
TEST(Kernels, FloatDotsEqualPlainLoopsOnIntegers) {
    std::mt19937 rng(7);
    for (int n : kDims) {
        auto a = integer_floats(rng, n, -20, 20), b = integer_floats(rng, n, -20, 20);
        EXPECT_EQ(k::dot(a.data(), b.data(), n), k::dot_in_order(a.data(), b.data(), n)) << n;
        // dot_blocked8 is also checked here on integers; BlockedDotKeepsItsOrderOnAnyInput checks
        // it on arbitrary floats, where order matters.
        EXPECT_EQ(k::dot_blocked8(a.data(), b.data(), n),
                  k::dot_blocked8_reference(a.data(), b.data(), n))
            << n;
        // cosine_terms yields the dot, the row's sum of squares and the query's sum of squares in
        // one pass; each is compared on its own, so a wrong one is named in the failure.
        auto t = k::cosine_terms(a.data(), b.data(), n);
        auto r = k::cosine_terms_plain(a.data(), b.data(), n);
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
        // Normal floats round differently under different addition orders, so equality here means
        // both sides perform the same operations in the same order.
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
        // std::inner_product adds init + a[j] * b[j] for j = 0, 1, ..., with
        // the products rounded (the build keeps multiplies and adds apart).
        EXPECT_EQ(k::dot_in_order(a.data(), b.data(), n), std::inner_product(a.begin(), a.end(), b.begin(), 0.0f))
            << n;
        // The self-dot a·a is the squared norm, checked separately because it is the form the
        // stored norms take.
        EXPECT_EQ(k::dot_in_order(a.data(), a.data(), n), std::inner_product(a.begin(), a.end(), a.begin(), 0.0f))
            << n;
    }
}

// Ranges chosen so the plain loops stay exact. A scaled code term is at most 128·4·5 = 2560. A
// byte minus a query value in [-30, 300] is at most 300 in size, so at n = 100 the squared
// distance is at most 100·90000 = 9,000,000, still below 2^24 = 16,777,216.
TEST(Kernels, CodeAndByteKernelsEqualPlainLoopsOnIntegers) {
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
                  k::dot_scaled_codes_plain(codes.data(), scale.data(), pq.data(), n))
            << n;
        EXPECT_EQ(k::l2_sq_bytes(bytes.data(), q.data(), n),
                  k::l2_sq_bytes_plain(bytes.data(), q.data(), n))
            << n;
        // The same bytes widened to floats must give the byte kernel's distance through the float
        // kernel as well.
        const std::vector<float> widened(bytes.begin(), bytes.end());
        EXPECT_EQ(k::l2_sq_floats(widened.data(), q.data(), n),
                  k::l2_sq_floats_plain(widened.data(), q.data(), n))
            << n;
        auto t = k::cosine_terms_bytes(bytes.data(), q.data(), n);
        auto r = k::cosine_terms_bytes_plain(bytes.data(), q.data(), n);
        EXPECT_EQ(t.dot, r.dot) << n;
        EXPECT_EQ(t.row_sq, r.row_sq) << n;
        EXPECT_EQ(t.query_sq, r.query_sq) << n;
    }
}

// The queries here are non-integer (mean 100, spread 80), so a different order of additions would
// show. Equality therefore needs the float kernel, fed the widened bytes, to round exactly as the
// byte kernel does.
TEST(Kernels, FloatRowDistanceKeepsTheBitsOfTheByteRowDistance) {
    // A float index built from bytes holds the widened bytes: its distances
    // must be those of the byte rows, on any query, not only on integers.
    std::mt19937 rng(13);
    std::uniform_int_distribution<int> byte(0, 255);
    std::normal_distribution<float> normal(100.0f, 80.0f);
    for (int n : kDims) {
        std::vector<uint8_t> bytes(n);
        std::vector<float> q(n);
        for (int j = 0; j < n; ++j) bytes[j] = static_cast<uint8_t>(byte(rng)), q[j] = normal(rng);
        const std::vector<float> widened(bytes.begin(), bytes.end());
        EXPECT_EQ(k::l2_sq_floats(widened.data(), q.data(), n), k::l2_sq_bytes(bytes.data(), q.data(), n)) << n;
    }
}

// Trace of the input: scores 3(id 4), 1(id 9), 1(id 2), NaN(id 0), 2(id 1). The three smallest
// ascending are 1(id 2), 1(id 9), 2(id 1); the tie at 1 goes to the smaller id, and NaN is not
// among them.
TEST(Kernels, SelectionOrders) {
    std::vector<k::ScoredId> pairs = {{3.0f, 4}, {1.0f, 9}, {1.0f, 2}, {NAN, 0}, {2.0f, 1}};
    auto ascending = pairs;
    k::sort_smallest(ascending.data(), 5, 3);
    EXPECT_EQ(ascending[0].id, 2);  // equal keys: smaller id first
    EXPECT_EQ(ascending[1].id, 9);
    EXPECT_EQ(ascending[2].id, 1);

    auto descending = pairs;
    // With the full size 5, descending gives 3(id 4) and then 2(id 1) first, and the NaN at id 0
    // last.
    k::select_top_by_score(descending.data(), 5, 5);
    EXPECT_EQ(descending[0].id, 4);
    EXPECT_EQ(descending[1].id, 1);
    EXPECT_EQ(descending[4].id, 0);  // NaN ranks worst

    auto nothing = pairs;
    // Positions 0 and 3 still hold their input ids 4 and 0, so these positions were not reordered.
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
    // terms points into this object's pq and scale vectors. A copy of the fixture would still read
    // the original's buffers, so the tests build it in place and use it there.
    k::StageBoundTerms terms;

    // Integer mode draws small whole numbers for rows, residuals, scales and pq, so the bound sums
    // are exact. Float mode draws normals: residuals are made non-negative by fabs, and scales by
    // fabs plus 1e-3, so no scale is zero. In both modes the codes span the full int8 range.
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
        // qr, qm and margin are whole numbers in integer mode (3, 2, 1) and small fractions
        // otherwise, so that each mode keeps its own exactness property.
        terms.qr = integers ? 3.0f : 0.61f;
        terms.qm = integers ? 2.0f : 0.013f;
        terms.margin = integers ? 1.0f : 1e-5f;
    }
    // Row offsets are formed in size_t before multiplying by n, so id·n cannot overflow int.
    const int8_t* code_row(int32_t id) const { return codes.data() + static_cast<size_t>(id) * n; }
    const float* float_row(int32_t id) const { return floats.data() + static_cast<size_t>(id) * n; }
};

// Block sizes below, at and past eight, two full eights, and 23 = 2·8 + 7, so a block kernel meets
// its groups and its remainders.
const int kBlockCounts[] = {1, 7, 8, 9, 16, 23};

}  // namespace

// A null id list means contiguous rows first .. first+count−1. With first = 3 and count up to 23
// the last row read is 25, inside the 40 rows of the fixture.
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

// The bound of one document is fma(residual, qr, dot) plus the terms, added left to right: qm and
// then margin for codes, margin alone for floats. The block kernels must reproduce exactly this
// arithmetic on arbitrary floats.
TEST(StageBoundKernels, BlocksKeepTheBitsOfOneDocumentAtATimeOnAnyInput) {
    // The staged search used to bound one document at a time with
    // dot_scaled_codes and dot; the block kernels, gathered by id list or
    // contiguous, must give those very bits, and so must the references.
    std::mt19937 rng(17);
    for (int n : kDims) {
        const int rows = 64;
        StageFixture f(rng, n, rows, false);
        std::vector<int32_t> ids;
        // Ids 63, 60, ..., 0 (22 of them) run backwards and skip rows, so a gathered block reads
        // rows out of memory order.
        for (int32_t id = rows - 1; id >= 0; id -= 3) ids.push_back(id);
        const int count = static_cast<int>(ids.size());
        std::vector<float> listed(count), contiguous(rows), listed_floats(count);
        k::stage_bounds_of_codes(f.codes.data(), f.residuals.data(), ids.data(), 0, count, f.terms,
                                 listed.data());
        // This contiguous call covers all 64 rows from 0, so its output is indexed by id rather
        // than by position in the list.
        k::stage_bounds_of_codes(f.codes.data(), f.residuals.data(), nullptr, 0, rows, f.terms,
                                 contiguous.data());
        k::stage_bounds_of_floats(f.floats.data(), f.residuals.data(), ids.data(), 0, count,
                                  f.terms, listed_floats.data());
        for (int r = 0; r < count; ++r) {
            const int32_t id = ids[r];
            // (fma + qm) + margin, in that order; reordering these two additions could change the
            // last bit.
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

// ---------------------------------------------------------------------------
// Scan kernels: every score equals the per-pair kernel's bit for bit, on
// arbitrary floats, not only where exact arithmetic hides the order.

namespace {

// kDims plus 23, 24 and 128, the widths where the scan kernels' grouping also changes.
const int kScanDims[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 15, 16, 17, 23, 24, 31, 64, 100, 128};

std::vector<float> normal_floats(std::mt19937& rng, size_t n) {
    std::normal_distribution<float> normal;
    std::vector<float> v(n);
    for (auto& x : v) x = normal(rng);
    return v;
}

// The buffer is prefilled with −1. Any slot that group_queries leaves unwritten would then read −1
// and fail the check that padding lanes hold 0.
std::vector<float> grouped_of(const std::vector<float>& queries, int nq, int n) {
    std::vector<float> grouped(static_cast<size_t>(k::query_group_count(nq)) * n * k::kQueryGroup, -1.0f);
    k::group_queries(queries.data(), nq, n, grouped.data());
    return grouped;
}

}  // namespace

// dot_partials_reference must be the very arithmetic of dot on arbitrary floats. On integers it
// must also equal the index-order dot, since there no order can show.
TEST(ScanKernels, PartialsReferenceIsTheArithmeticOfDot) {
    std::mt19937 rng(21);
    for (int n : kScanDims) {
        auto a = normal_floats(rng, n), b = normal_floats(rng, n);
        EXPECT_EQ(k::dot_partials_reference(a.data(), b.data(), n), k::dot(a.data(), b.data(), n)) << n;
        auto ia = integer_floats(rng, n, -20, 20), ib = integer_floats(rng, n, -20, 20);
        EXPECT_EQ(k::dot_partials_reference(ia.data(), ib.data(), n), k::dot_in_order(ia.data(), ib.data(), n))
            << n;
    }
}

// For each dimension, grouped_slot maps coordinates 0..n−1 onto slots 0..n−1 with each slot hit
// exactly once, so it is a reordering and loses no coordinate.
TEST(ScanKernels, QueryGroupsHoldEveryCoordinateOnceAndPadWithZero) {
    for (int n : kScanDims) {
        std::vector<int> seen(n, 0);
        for (int j = 0; j < n; ++j) {
            const int slot = k::grouped_slot(j, n);
            ASSERT_GE(slot, 0);
            ASSERT_LT(slot, n);
            ++seen[slot];
        }
        for (int s = 0; s < n; ++s) EXPECT_EQ(seen[s], 1) << "dim " << n << " slot " << s;
    }
    // 18 queries: the second group holds 2 and 14 zero lanes.
    const int n = 5, nq = 18;
    std::vector<float> queries(nq * n);
    for (int i = 0; i < nq * n; ++i) queries[i] = static_cast<float>(i + 1);
    const auto grouped = grouped_of(queries, nq, n);
    for (int i = 0; i < 2 * k::kQueryGroup; ++i)
        for (int j = 0; j < n; ++j) {
            // Layout read here: per group of 16 queries, n slots of 16 lanes. For query 17 and
            // coordinate j this is group 1, lane 1, at ((1·5) + slot)·16 + 1. Lanes for queries
            // 18..31 must hold 0.
            const float value = grouped[((i / 16) * n + k::grouped_slot(j, n)) * 16 + i % 16];
            EXPECT_EQ(value, i < nq ? queries[i * n + j] : 0.0f) << i << " " << j;
        }
}

namespace {

// The cases of the block-of-rows kernels: row counts reach every tile shape
// and remainder; 1 to 3 groups reach the single and the paired groups; 37
// queries leave padding lanes. check(corpus, queries, grouped, n, rows, groups).
template <class Check>
void for_each_block_of_rows_case(const Check& check) {
    std::mt19937 rng(22);
    // 37 = 2·16 + 5, so the third group has 11 padding lanes; passing 1 to 3 groups reaches one
    // group alone as well as pairs of groups.
    const int nq = 37;
    for (int n : kScanDims)
        for (int rows : {1, 2, 3, 4, 5, 6, 7, 11, 13}) {
            auto corpus = normal_floats(rng, static_cast<size_t>(rows) * n);
            auto queries = normal_floats(rng, static_cast<size_t>(nq) * n);
            const auto grouped = grouped_of(queries, nq, n);
            for (int groups = 1; groups <= 3; ++groups) check(corpus, queries, grouped, n, rows, groups);
        }
}

}  // namespace

// Output layout: for group g, row r and lane l the value sits at (g·rows + r)·kQueryGroup + l and
// belongs to query g·kQueryGroup + l. Lanes past query 36 must be exactly 0, since their
// coordinates are zero padding. ASSERT stops at the first mismatch of a case.
TEST(ScanKernels, BlockOfRowsByQueryGroupsEqualsDotPerPair) {
    const int nq = 37;
    for_each_block_of_rows_case([nq](const std::vector<float>& corpus, const std::vector<float>& queries,
                                     const std::vector<float>& grouped, int n, int rows, int groups) {
        const size_t size = static_cast<size_t>(groups) * rows * k::kQueryGroup;
        std::vector<float> reference(size), avx2(size), chosen(size);
        k::dot_rows_by_query_groups_reference(corpus.data(), rows, n, grouped.data(), groups,
                                              reference.data());
        k::dot_rows_by_query_groups_avx2(corpus.data(), rows, n, grouped.data(), groups, avx2.data());
        k::dot_rows_by_query_groups(corpus.data(), rows, n, grouped.data(), groups, chosen.data());
        for (int g = 0; g < groups; ++g)
            for (int r = 0; r < rows; ++r)
                for (int l = 0; l < k::kQueryGroup; ++l) {
                    const size_t at = (static_cast<size_t>(g) * rows + r) * k::kQueryGroup + l;
                    const int q = g * k::kQueryGroup + l;
                    const float expected =
                        q < nq ? k::dot(corpus.data() + r * n, queries.data() + q * n, n) : 0.0f;
                    ASSERT_EQ(reference[at], expected) << n << " " << rows << " " << g << " " << l;
                    ASSERT_EQ(avx2[at], expected) << n << " " << rows << " " << g << " " << l;
                    ASSERT_EQ(chosen[at], expected) << n << " " << rows << " " << g << " " << l;
                }
    });
}

// On a processor without AVX-512F the test reports a skip. Otherwise the sixteen-lane outputs must
// equal the eight-lane ones bit for bit, including the padding lanes.
TEST(ScanKernels, SixteenLaneBlockOfRowsKeepsTheBitsOfEightLanes) {
    if (!k::processor_has_avx512()) GTEST_SKIP() << kNoAvx512;
    for_each_block_of_rows_case([](const std::vector<float>& corpus, const std::vector<float>&,
                                   const std::vector<float>& grouped, int n, int rows, int groups) {
        const size_t size = static_cast<size_t>(groups) * rows * k::kQueryGroup;
        std::vector<float> avx2(size), avx512(size);
        k::dot_rows_by_query_groups_avx2(corpus.data(), rows, n, grouped.data(), groups, avx2.data());
        k::dot_rows_by_query_groups_avx512(corpus.data(), rows, n, grouped.data(), groups, avx512.data());
        EXPECT_EQ(avx512, avx2) << n << " " << rows << " " << groups;
    });
}

// Lane r of the combined sum must equal sum_lanes of vector r alone. Lane t is scaled by 2^(t +
// trial%20 − 10), for example 2^−10 to 2^−3 in trial 0, so a different order of additions would
// round differently.
TEST(ScanKernels, EightHorizontalSumsAtOnceKeepTheirOrder) {
    std::mt19937 rng(23);
    alignas(32) float lanes[8][8];
    for (int trial = 0; trial < 50; ++trial) {
        __m256 v[8];
        for (int r = 0; r < 8; ++r) {
            for (int t = 0; t < 8; ++t) lanes[r][t] = std::ldexp(normal_floats(rng, 1)[0], trial % 20 - 10 + t);
            v[r] = _mm256_load_ps(lanes[r]);
        }
        alignas(32) float sums[8];
        _mm256_store_ps(sums, k::sum_lanes_of_eight(v));
        for (int r = 0; r < 8; ++r) EXPECT_EQ(sums[r], k::sum_lanes(v[r])) << trial << " " << r;
    }
}

TEST(ScanKernels, LaneSumsAddInTheirStatedOrders) {
    // Lanes of widely spread magnitudes, so that another order of the same
    // additions rounds differently: the pair kernels and the stage bounds are
    // written against exactly these trees.
    std::mt19937 rng(25);
    alignas(32) float l[8];
    for (int trial = 0; trial < 200; ++trial) {
        // Exponents (trial·7 + t·5) % 40 − 20 lie in −20..19. In trial 0 the lanes carry 2^−20,
        // 2^−15, ..., 2^15, so small lanes vanish or survive depending on the order.
        for (int t = 0; t < 8; ++t) l[t] = std::ldexp(normal_floats(rng, 1)[0], (trial * 7 + t * 5) % 40 - 20);
        const __m256 v = _mm256_load_ps(l);
        // sum_lanes adds lanes four apart, then the pairs two apart, then the last two;
        // sum_lanes_in_order adds strictly left to right.
        EXPECT_EQ(k::sum_lanes(v), ((l[0] + l[4]) + (l[2] + l[6])) + ((l[1] + l[5]) + (l[3] + l[7]))) << trial;
        EXPECT_EQ(k::sum_lanes_in_order(v), ((((((l[0] + l[1]) + l[2]) + l[3]) + l[4]) + l[5]) + l[6]) + l[7])
            << trial;
    }
}

TEST(ScanKernels, ByteAndFloatRowsEqualTheExactScoreKernels) {
    // Counts reach the groups of 8 (L2, cosine of known squares) and 4
    // (cosine) and their remainders;
    // the query's sum of squares is formed once, as the per-row kernels form it.
    std::mt19937 rng(24);
    std::uniform_int_distribution<int> byte(0, 255);
    for (int n : kScanDims)
        for (int count : {1, 3, 4, 7, 8, 9, 19}) {
            std::vector<uint8_t> bytes(static_cast<size_t>(count) * n);
            for (auto& b : bytes) b = static_cast<uint8_t>(byte(rng));
            // With more than two rows, row 1 is set to all zeros so that the zero-norm case is
            // reached; its cosine is checked to be exactly 0 at the end.
            if (count > 2) std::fill_n(bytes.begin() + n, n, 0);  // an all-zero row: cosine 0
            auto floats = normal_floats(rng, static_cast<size_t>(count) * n);
            auto q = normal_floats(rng, n);
            for (auto& x : q) x *= 100.0f;
            // The query's sum of squares is computed once for all rows. It must equal what both
            // per-row cosine kernels compute, or the row kernels would disagree with them.
            const float query_sq = k::query_sq_of_cosine_terms(q.data(), n);
            EXPECT_EQ(query_sq, k::cosine_terms(floats.data(), q.data(), n).query_sq) << n;
            EXPECT_EQ(query_sq, k::cosine_terms_bytes(bytes.data(), q.data(), n).query_sq) << n;
            std::vector<float> l2(count), cosine_bytes(count), cosine_floats(count);
            k::l2_sq_bytes_rows(bytes.data(), count, q.data(), n, l2.data());
            std::vector<float> l2_floats(count);
            k::l2_sq_float_rows(floats.data(), count, q.data(), n, l2_floats.data());
            for (int r = 0; r < count; ++r)
                EXPECT_EQ(l2_floats[r], k::l2_sq_floats(floats.data() + r * n, q.data(), n)) << n << " " << r;
            k::cosine_rows(bytes.data(), count, q.data(), n, query_sq, cosine_bytes.data());
            k::cosine_rows(floats.data(), count, q.data(), n, query_sq, cosine_floats.data());
            // Each row's sum of squares is taken from cosine_terms_bytes. cosine_rows_of_squares,
            // given these precomputed squares, must give the same bits as cosine_rows, which
            // computes them itself.
            std::vector<float> squares(count), cosine_of_squares(count);
            for (int r = 0; r < count; ++r)
                squares[r] = k::cosine_terms_bytes(bytes.data() + r * n, q.data(), n).row_sq;
            k::cosine_rows_of_squares(bytes.data(), squares.data(), count, q.data(), n, query_sq,
                                      cosine_of_squares.data());
            for (int r = 0; r < count; ++r) {
                const uint8_t* u = bytes.data() + r * n;
                const float* f = floats.data() + r * n;
                EXPECT_EQ(l2[r], k::l2_sq_bytes(u, q.data(), n)) << n << " " << r;
                const auto tb = k::cosine_terms_bytes(u, q.data(), n);
                const auto tf = k::cosine_terms(f, q.data(), n);
                EXPECT_EQ(cosine_bytes[r], k::cosine_of_terms(tb.dot, tb.row_sq, tb.query_sq)) << n << " " << r;
                EXPECT_EQ(cosine_of_squares[r], cosine_bytes[r]) << n << " " << r;
                EXPECT_EQ(cosine_floats[r], k::cosine_of_terms(tf.dot, tf.row_sq, tf.query_sq)) << n << " " << r;
            }
            if (count > 2) {
                EXPECT_EQ(cosine_bytes[1], 0.0f) << n;
            }
        }
}

// With bytes 0..255 and queries in −30..300 at n ≤ 100: a row's squares are at most 6,502,500, the
// query's at most 9,000,000, and the dot at most 7,650,000 in size. All lie below 2^24, so the
// plain loops are exact references.
TEST(ScanKernels, ByteRowsEqualTheReferencesOnIntegers) {
    // Integer products and sums below 2^24 are exact in any order.
    std::mt19937 rng(25);
    std::uniform_int_distribution<int> byte(0, 255);
    for (int n : kDims) {
        const int count = 11;
        std::vector<uint8_t> bytes(static_cast<size_t>(count) * n);
        for (auto& b : bytes) b = static_cast<uint8_t>(byte(rng));
        auto q = integer_floats(rng, n, -30, 300);
        std::vector<float> l2(count), cosine(count);
        k::l2_sq_bytes_rows(bytes.data(), count, q.data(), n, l2.data());
        const float query_sq = k::query_sq_of_cosine_terms(q.data(), n);
        k::cosine_rows(bytes.data(), count, q.data(), n, query_sq, cosine.data());
        std::vector<float> squares(count), cosine_of_squares(count);
        for (int r = 0; r < count; ++r)
            squares[r] = k::cosine_terms_bytes_plain(bytes.data() + r * n, q.data(), n).row_sq;
        k::cosine_rows_of_squares(bytes.data(), squares.data(), count, q.data(), n, query_sq,
                                  cosine_of_squares.data());
        for (int r = 0; r < count; ++r) {
            const uint8_t* u = bytes.data() + r * n;
            EXPECT_EQ(l2[r], k::l2_sq_bytes_plain(u, q.data(), n)) << n << " " << r;
            const auto t = k::cosine_terms_bytes_plain(u, q.data(), n);
            // The shared query_sq must also equal the one from the plain per-row loop.
            EXPECT_EQ(query_sq, t.query_sq) << n;
            EXPECT_EQ(cosine[r], k::cosine_of_terms(t.dot, t.row_sq, t.query_sq)) << n << " " << r;
            EXPECT_EQ(cosine_of_squares[r], cosine[r]) << n << " " << r;
        }
    }
}

// ---------------------------------------------------------------------------
// Fused selection: runs joined in order give exactly the selection of the
// whole array, ties and NaN included, however the array is cut.

namespace {

// Scores from a handful of values (so that ties decide), with NaNs.
std::vector<k::ScoredId> ties_rich(std::mt19937& rng, int count, int values) {
    // values is 2..7, so v < values means v % 7 = v and scores lie in −3..values−4. v == values,
    // one chance in values+1, gives NaN. With so few scores, ties are common, while ids (the
    // positions) stay distinct.
    std::uniform_int_distribution<int> pick(0, values);
    std::vector<k::ScoredId> pairs(count);
    for (int i = 0; i < count; ++i) {
        const int v = pick(rng);
        pairs[i] = {v == values ? NAN : static_cast<float>(v % 7) - 3.0f, i};
    }
    return pairs;
}

// The cuts split pairs into cuts.size()+1 consecutive runs, each fed every one of its pairs. A
// capacity of 0 means each run takes run_capacity for its own length; a positive capacity forces
// that value on every run. whole reports whether select_from_runs could join the runs into a full
// selection.
template <class Order>
std::vector<k::ScoredId> select_by_runs(const std::vector<k::ScoredId>& pairs, const std::vector<int64_t>& cuts,
                                        int64_t m, int64_t capacity, bool& whole) {
    std::vector<k::RunSelection<Order>> runs(cuts.size() + 1);
    int64_t begin = 0;
    for (size_t r = 0; r <= cuts.size(); ++r) {
        const int64_t end = r < cuts.size() ? cuts[r] : static_cast<int64_t>(pairs.size());
        runs[r].start(m, capacity > 0 ? capacity : k::run_capacity(m, end - begin));
        for (int64_t i = begin; i < end; ++i) runs[r].offer(pairs[i]);  // every pair, passing or not
        begin = end;
    }
    std::vector<k::ScoredId> joined;
    whole = k::select_from_runs<Order>(static_cast<int>(runs.size()),
                                       [&](int r) -> const k::RunSelection<Order>& { return runs[r]; }, m, joined);
    // The joined list is cut to at most m, because only the first m ranks are compared.
    joined.resize(static_cast<size_t>(std::min<int64_t>(m, static_cast<int64_t>(joined.size()))));
    return joined;
}

template <class Order>
void expect_runs_select_as_the_whole_array(unsigned seed) {
    std::mt19937 rng(seed);
    for (int trial = 0; trial < 300; ++trial) {
        const int count = 1 + static_cast<int>(rng() % 400);
        const auto pairs = ties_rich(rng, count, 2 + static_cast<int>(rng() % 6));
        // m lies in 1..min(count, 40), never above count, so a full selection must return exactly
        // m pairs.
        const int64_t m = 1 + static_cast<int64_t>(rng() % std::min(count, 40));
        std::vector<int64_t> cuts;
        const int parts = static_cast<int>(rng() % 9);
        // Cuts may repeat or fall at 0 or count, giving empty runs; after sorting they also make
        // runs shorter than m.
        for (int p = 0; p < parts; ++p) cuts.push_back(static_cast<int64_t>(rng() % (count + 1)));
        std::sort(cuts.begin(), cuts.end());  // empty runs and runs shorter than m included
        auto whole_array = pairs;
        // Order::select over the whole array is the expected answer; only ids are compared, rank
        // by rank.
        Order::select(whole_array.data(), count, m);
        bool whole = false;
        const auto joined = select_by_runs<Order>(pairs, cuts, m, 0, whole);
        ASSERT_TRUE(whole);
        ASSERT_EQ(joined.size(), static_cast<size_t>(m));
        for (int64_t i = 0; i < m; ++i) {
            ASSERT_EQ(joined[i].id, whole_array[i].id) << "trial " << trial << " rank " << i;
        }
    }
}

}  // namespace

TEST(FusedSelection, RunsGiveTheHeapSelectionOfTheEngine) {
    expect_runs_select_as_the_whole_array<k::HigherScoreFirst>(31);
}

TEST(FusedSelection, RunsGiveTheSortedSelectionOfTheIndex) {
    expect_runs_select_as_the_whole_array<k::LowerScoreFirst>(32);
}

// Trace: after 5, 1 and 4 the third best is 1. Offering 2 makes 5, 4, 2 the best three, so the
// threshold rises to 2. kept grows to 4 instead of dropping the 1, so a run keeps more than m
// pairs.
TEST(FusedSelection, ThresholdOpensAtMPairsAndOnlyRises) {
    k::RunSelection<k::HigherScoreFirst> run;
    run.start(3, 100);
    EXPECT_TRUE(std::isnan(run.threshold()));
    for (float s : {5.0f, 1.0f, 4.0f}) run.offer({s, 0});
    EXPECT_EQ(run.threshold(), 1.0f);
    run.offer({1.0f, 9});  // equal to the third best: not kept
    EXPECT_EQ(run.kept().size(), 3u);
    run.offer({NAN, 9});  // NaN ranks worst: not kept
    EXPECT_EQ(run.kept().size(), 3u);
    run.offer({2.0f, 9});
    EXPECT_EQ(run.threshold(), 2.0f);
    EXPECT_EQ(run.kept().size(), 4u);
    // A score equal to the threshold cannot be better under HigherScoreFirst; a NaN is reported as
    // possibly better and left to offer to decide.
    EXPECT_FALSE(k::HigherScoreFirst::may_be_better(2.0f, run.threshold()));
    EXPECT_TRUE(k::HigherScoreFirst::may_be_better(2.5f, run.threshold()));
    EXPECT_TRUE(k::HigherScoreFirst::may_be_better(NAN, run.threshold()));  // left to offer

    k::RunSelection<k::LowerScoreFirst> low;
    low.start(1, 100);
    low.offer({2.0f, 5});
    // With m = 1 the threshold after (2, id 5) is score 2. A tie on score can still win on id
    // under LowerScoreFirst, so may_be_better(2, threshold) holds.
    low.offer({2.0f, 3});  // equal score, smaller id: better under the index's order
    EXPECT_EQ(low.kept().size(), 2u);
    EXPECT_TRUE(k::LowerScoreFirst::may_be_better(2.0f, low.threshold()));
}

TEST(FusedSelection, RisingScoresOverflowAndSayNotWhole) {
    // Every pair of a rising run beats the m-th best before it, so a run of
    // 1000 keeps 1000 pairs; beyond its capacity it gives up.
    std::vector<k::ScoredId> rising(1000);
    for (int i = 0; i < 1000; ++i) rising[i] = {static_cast<float>(i), i};
    bool whole = true;
    // The cut at 500 gives two runs of 500 rising scores, each of which keeps all 500. A capacity
    // of 200 cannot hold them, so whole is false; 500 can, and the second call sets whole back to
    // true.
    select_by_runs<k::HigherScoreFirst>(rising, {500}, 10, 200, whole);
    EXPECT_FALSE(whole);
    select_by_runs<k::HigherScoreFirst>(rising, {500}, 10, 500, whole);
    EXPECT_TRUE(whole);
    // A run of 5 shorter than m = 10 keeps all 5; for a long run the capacity is at least 10·12 =
    // 120.
    EXPECT_EQ(k::run_capacity(10, 5), 5);  // short runs keep everything they see
    EXPECT_GE(k::run_capacity(10, 1000000), 10 * (1 + 11));
}

// Shares must follow one another with no gap: each starts where the previous ended, and the last
// ends at count. Each holds at most count/parts + 1 ids; for count 7 in 8 parts that is at most 1
// each, and for count 0 every share is empty.
TEST(FusedSelection, SharesCutTheCountInOrder) {
    for (int count : {0, 1, 7, 64, 1001})
        for (int parts : {1, 2, 3, 8}) {
            int64_t next = 0;
            for (int p = 0; p < parts; ++p) {
                const auto share = k::share_of(count, parts, p);
                EXPECT_EQ(share.begin, next);
                EXPECT_LE(share.end - share.begin, count / parts + 1);
                next = share.end;
            }
            EXPECT_EQ(next, count);
        }
}

namespace {

using ProjectRows = void (*)(const float*, int, int, const float*, int, float*);

// Every (row, basis row) pair of a tiled projection kernel keeps the bits of
// dot_blocked8, whatever the row count (tiles of six and their rest), the
// basis row count (groups of eight or sixteen, pairs of groups and their
// rest) and the dimension (whole blocks of eight and the tail).
void expect_tiled_projection_keeps_the_blocked_dots(ProjectRows project, int group) {
    // Basis row counts straddle groups of eight and sixteen (8, 9, 16, 17, 24, 33, 48, 64); row
    // counts straddle tiles of six (5, 6, 7, 13). Both integer and normal inputs are used. The
    // kernel reads the interleaved basis, the reference the plain one.
    std::mt19937 rng(13);
    std::normal_distribution<float> normal;
    for (int n : kDims) {
        for (int s : {1, 7, 8, 9, 16, 17, 24, 33, 48, 64}) {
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
                    // The interleaved buffer's size comes from interleaved_basis_size for the same
                    // group width that interleave_basis and the kernel use.
                    std::vector<float> interleaved(k::interleaved_basis_size(s, n, group));
                    k::interleave_basis(basis.data(), s, n, interleaved.data(), group);
                    // One value past the output guards against writes beyond it.
                    std::vector<float> got(static_cast<size_t>(count) * s + 1, -7.0f);
                    std::vector<float> expected(static_cast<size_t>(count) * s);
                    project(rows.data(), count, n, interleaved.data(), s, got.data());
                    k::project_rows_reference(rows.data(), count, n, basis.data(), s,
                                              expected.data());
                    // The extra value past the count·s outputs must still be −7, or the kernel
                    // wrote beyond its output; it is dropped before the outputs are compared.
                    EXPECT_EQ(got.back(), -7.0f) << n << " " << s << " " << count;
                    got.pop_back();
                    EXPECT_EQ(got, expected) << n << " " << s << " " << count << " " << integers;
                }
            }
        }
    }
}

}  // namespace

TEST(Kernels, TiledProjectionEqualsTheBlockedDotOfEveryPair) {
    // The eight-lane kernel with its own basis group width.
    expect_tiled_projection_keeps_the_blocked_dots(&k::project_rows, k::kBasisGroup);
}

TEST(Kernels, SixteenLaneTiledProjectionEqualsTheBlockedDotOfEveryPair) {
    if (!k::processor_has_avx512()) GTEST_SKIP() << kNoAvx512;
    // The sixteen-lane kernel needs the basis interleaved for its wider group, kWideBasisGroup.
    expect_tiled_projection_keeps_the_blocked_dots(&k::project_rows_avx512, k::kWideBasisGroup);
}

TEST(InstructionSet, EightLanesWhenForcedOrWithoutAvx512) {
    struct Case {
        bool has_avx512;
        const char* force;  // QUOREL_FORCE_EIGHT_LANES, null when not set
        bool sixteen;
        const char* why;
    };
    // In this table the wide variants are chosen only with AVX-512 present and the variable unset,
    // empty or "0"; any other value, and any processor without AVX-512, gives eight lanes.
    const Case cases[] = {
        {true, nullptr, true, "AVX-512 and nothing forced: the wide variants"},
        {true, "1", false, "forced to eight lanes"},
        {true, "yes", false, "any other value forces as well"},
        {true, "0", true, "0 does not force"},
        {true, "", true, "an empty value does not force"},
        {false, nullptr, false, "no AVX-512: eight lanes"},
        {false, "0", false, "not forcing cannot give what the processor lacks"},
    };
    for (const Case& c : cases) EXPECT_EQ(k::sixteen_lanes_chosen(c.has_avx512, c.force), c.sixteen) << c.why;
    // The process's choice never asks for instructions the processor lacks.
    if (!k::processor_has_avx512()) {
        EXPECT_FALSE(k::use_sixteen_lanes());
    }
}
