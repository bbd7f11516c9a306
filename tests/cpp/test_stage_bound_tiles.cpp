// The stage keys of a block of documents against many queries, bit for bit
// the keys of the one-document references.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "common/stage_bound_tiles.h"

namespace k = quorel_kelvaro::kernels;

namespace {

// Copies the float's bytes into an integer, so the asserts compare bits: 0.0f and -0.0f differ,
// and two NaNs match only with identical bits.
uint32_t bits_of(float x) {
    uint32_t b;
    std::memcpy(&b, &x, sizeof b);
    return b;
}

// One variant of the key: documents as 8-bit codes with a scale per coordinate or as floats, and
// L2 or cosine keys; `why` labels the failure trace.
struct Case {
    const char* why;
    bool codes;
    bool l2;
};

}  // namespace

TEST(StageBoundTiles, KeysEqualTheOneDocumentReferences) {
    const Case cases[] = {
        {"8-bit codes, cosine keys", true, false},
        {"8-bit codes, L2 keys", true, true},
        {"float projections, cosine keys (the block of eight in the partials)", false, false},
        {"float projections, L2 keys", false, true},
    };
    // One fixed seed for the whole test, so each run draws the same values and a failing case
    // repeats; each case's values depend on every case drawn before it.
    std::mt19937 rng(23);
    std::normal_distribution<float> normal;
    for (const Case& c : cases) {
        for (int size : {1, 2, 3, 4, 5, 6, 7, 8, 9, 15, 16, 17, 24, 31, 64, 100}) {
            // Document counts that end on a lane block, inside one, and past
            // two; query counts that fill the four-query tiles or leave some.
            for (int count : {1, 8, 13, 37}) {
                for (int nq : {1, 4, 7}) {
                    SCOPED_TRACE(testing::Message() << c.why << " size " << size << " documents " << count
                                                    << " queries " << nq);
                    // Rows 0 to 4 exist in the arrays but belong to no document, so reading them
                    // by mistake changes the keys; count 13 makes 18 rows.
                    const int64_t first = 5;
                    const int rows = static_cast<int>(first) + count;
                    // Values of many magnitudes, so that any other order of the
                    // additions shows in the bits.
                    auto spread = [&] { return std::ldexp(normal(rng), static_cast<int>(rng() % 16) - 8); };
                    std::vector<int8_t> codes(static_cast<size_t>(rows) * size);
                    std::vector<float> floats(static_cast<size_t>(rows) * size), scale(size);
                    for (auto& v : codes) v = static_cast<int8_t>(static_cast<int>(rng() % 256) - 128);
                    for (auto& v : floats) v = spread();
                    // Adding 1e-3f keeps every scale above zero, even when the draw is 0.
                    for (auto& v : scale) v = std::fabs(spread()) + 1e-3f;
                    // count rounded up to whole blocks of kStageLanes; it is the stride between
                    // queries in both outputs, and residuals and norms past count stay 0.
                    const int padded = k::stage_lane_blocks(count) * k::kStageLanes;
                    std::vector<float> residuals(padded, 0.0f), norms(padded, 0.0f);
                    for (int d = 0; d < count; ++d) {
                        residuals[d] = std::fabs(spread());
                        norms[d] = std::fabs(spread()) + 1.0f;
                    }
                    std::vector<float> projections(static_cast<size_t>(nq) * size), qr(nq), qm(nq), qn2(nq);
                    for (auto& v : projections) v = spread();
                    for (int q = 0; q < nq; ++q) {
                        qr[q] = std::fabs(spread());
                        qm[q] = std::fabs(spread()) * 0.01f;
                        qn2[q] = std::fabs(spread()) + 1.0f;
                    }
                    // The documents in order from first, and the same rows
                    // gathered by a list of ids in another order.
                    std::vector<int32_t> ids(count);
                    // Since 7 shares no factor with 1, 8, 13 or 37, (d * 7) % count visits each
                    // row once; count 8 gives ids 5, 12, 11, 10, 9, 8, 7, 6.
                    for (int d = 0; d < count; ++d) ids[d] = static_cast<int32_t>(first) + (d * 7) % count;
                    // Cases alternate between gathering and contiguous reading: count 8 with 1
                    // query (sum 9) uses the ids, count 8 with 4 queries reads rows 5 to 12 in
                    // order.
                    const bool gathered = (count + nq) % 2 == 1;
                    const int32_t* listed = gathered ? ids.data() : nullptr;
                    std::vector<float> values(static_cast<size_t>(padded) * size);
                    if (c.codes)
                        k::transpose_stage_codes(codes.data(), scale.data(), size, listed, first, count, values.data());
                    else
                        k::transpose_stage_floats(floats.data(), size, listed, first, count, values.data());
                    k::StageDocumentBlock documents{values.data(), residuals.data(), norms.data(), count};
                    k::StageQueryBlock queries{projections.data(), qr.data(), qm.data(), qn2.data(), nq};
                    const k::StageKeyForm form{size, c.codes, c.l2, c.codes ? 1e-5f : 1e-4f};
                    std::vector<float> expected(static_cast<size_t>(nq) * padded), got(expected.size());
                    // The reference reads the untransposed codes, scales or floats through the
                    // same ids or first row, while the kernel under test sees only the transposed
                    // block.
                    k::stage_keys_by_queries_reference(codes.data(), scale.data(), floats.data(), listed, first,
                                                       documents, queries, form, expected.data(), padded);
                    k::stage_keys_by_queries(documents, queries, form, got.data(), padded);
                    // Only the count real documents of each query row are compared; padded lanes
                    // are not checked.
                    for (int q = 0; q < nq; ++q)
                        for (int d = 0; d < count; ++d)
                            ASSERT_EQ(bits_of(got[q * padded + d]), bits_of(expected[q * padded + d]))
                                << "query " << q << " document " << d;
                }
            }
        }
    }
}
