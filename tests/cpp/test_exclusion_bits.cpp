// The exclusion pass decides four documents at a time; every decision must
// be the one the per-document rule takes, on tables full of the values where
// the rule branches: clamped codes, norms and bounds that are not finite or
// too large, rows too small to prove anything, zero products, and
// thresholds equal to a document's own score bound.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "index/proving/certified_bounds.h"
#include "index/proving/exclusion_rule.h"

namespace qk = quorel_kelvaro;

namespace {

// Both special values are mixed into the tables, where the rule branches on them.
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNan = std::numeric_limits<float>::quiet_NaN();

// Each document has its own norm, raw norm, residual, bound and clamp flag. Codes hold s entries
// per document, in document order. Scale and pq hold one entry per coordinate.
struct Tables {
    int n = 0, s = 8, dim = 16;
    std::vector<float> norms, raw_norms, residuals, bounds, scale, pq;
    std::vector<uint8_t> clamped;
    std::vector<int8_t> codes;
};

// Mostly ordinary values with the special ones mixed in.
float pick(std::mt19937& rng, float ordinary, const std::vector<float>& special) {
    std::uniform_int_distribution<int> which(0, 9);
    if (which(rng) < 8) return ordinary;
    std::uniform_int_distribution<size_t> at(0, special.size() - 1);
    return special[at(rng)];
}

// With unit_rows every norm is 1 and neither the residuals nor the bounds are scaled. Otherwise a
// bound is drawn from (u - 0.3) * 40 * norm. For a norm of 10 that is -120 to 280.
Tables make_tables(std::mt19937& rng, int n, bool unit_rows) {
    Tables t;
    t.n = n;
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    std::uniform_int_distribution<int> code(-128, 127), coin(0, 3);
    for (int i = 0; i < n; ++i) {
        const float norm = unit_rows ? 1.0f : pick(rng, 1.0f + 30.0f * unit(rng), {0.0f, 1e-7f, 1e19f, kInf, kNan, -2.0f});
        t.norms.push_back(norm);
        t.raw_norms.push_back(pick(rng, 5.0f + 300.0f * unit(rng), {0.0f, 1e-6f, 1.1e-5f, 2e-5f, 1e30f, kInf}));
        t.residuals.push_back(pick(rng, 0.5f * unit(rng) * (unit_rows ? 1.0f : norm), {0.0f, 1e-30f, kInf, kNan}));
        t.bounds.push_back(pick(rng, (unit(rng) - 0.3f) * (unit_rows ? 1.0f : 40.0f * norm), {kInf, -kInf, kNan, 0.0f, -0.0f}));
        // A document is flagged as clamped with odds of 1 in 4.
        t.clamped.push_back(coin(rng) == 0 ? 1 : 0);
    }
    for (int i = 0; i < n * t.s; ++i) t.codes.push_back(static_cast<int8_t>(code(rng)));
    // Per-coordinate scales lie in 0.01 to 0.02, and the query projection lies in -0.5 to 0.5.
    for (int j = 0; j < t.s; ++j) {
        t.scale.push_back(0.01f + 0.01f * unit(rng));
        t.pq.push_back(unit(rng) - 0.5f);
    }
    return t;
}

struct Case {
    qk::ExactScoreBound::Form form;
    bool codes;         // the bound reads 8-bit codes
    bool flags;         // with per-document clamp flags (else the codes are looked at)
    bool distance_keys; // L2 bounds recovered from device keys
    bool signs_known;   // no norm or residual norm negative or NaN, and the rule told so
};

// The per-document rule, asked once for each document from first to first + count - 1. It is the
// reference the block pass must match.
std::vector<bool> scalar_decisions(const qk::ExclusionRule& rule, const Tables& t, int first, int count) {
    std::vector<bool> out;
    for (int r = 0; r < count; ++r) out.push_back(rule.excludes(first + r, t.bounds[first + r]));
    return out;
}

std::vector<bool> block_decisions(const qk::ExclusionRule& rule, const Tables& t, int first, int count,
                                  int64_t& counted) {
    // Every word, plus one spare, starts all ones. A kept document whose bit the block pass fails
    // to clear then shows as a wrong decision. Decision r is bit r % 64 of word r / 64.
    std::vector<uint64_t> bits((count + 63) / 64 + 1, ~uint64_t{0});
    counted = rule.excluded_bits(first, count, t.bounds.data() + first, bits.data());
    std::vector<bool> out;
    for (int r = 0; r < count; ++r) out.push_back((bits[r / 64] >> (r % 64) & 1) != 0);
    return out;
}

}  // namespace

TEST(ExclusionBits, EveryDecisionIsThatOfTheRuleForItsDocument) {
    using Form = qk::ExactScoreBound::Form;
    // The cases cross each score form with codes or none, clamp flags or a look at the codes,
    // device-key bounds, and known signs.
    const Case cases[] = {
        {Form::L2, true, true, true, false},          {Form::L2, true, true, false, false},
        {Form::L2, false, false, true, false},        {Form::L2, true, false, false, false},
        {Form::L2, true, true, true, true},           {Form::UNIT_COSINE, true, true, false, false},
        {Form::UNIT_COSINE, false, false, false, false}, {Form::UNIT_COSINE, true, true, false, true},
        {Form::SCALED_COSINE, true, true, false, false}, {Form::SCALED_COSINE, false, false, false, true},
    };
    std::mt19937 rng(23);
    int64_t excluded_seen = 0, kept_seen = 0;
    for (const Case& c : cases) {
        const bool unit_rows = c.form == Form::UNIT_COSINE;
        for (int trial = 0; trial < 6; ++trial) {
            Tables t = make_tables(rng, 203, unit_rows);
            // The rule is told the signs are known only when they are. NaN becomes 0 and each
            // negative value becomes its magnitude.
            if (c.signs_known) {
                for (float& v : t.norms) v = std::isnan(v) ? 0.0f : std::fabs(v);
                for (float& e : t.residuals) e = std::isnan(e) ? 0.0f : std::fabs(e);
            }
            qk::StageTables tables;
            tables.dim = t.dim;
            tables.size = t.s;
            tables.basis_deviation = trial % 2 == 0 ? 0.0 : 1e-5;
            tables.residuals = t.residuals.data();
            tables.norms = t.norms.data();
            if (c.codes) {
                tables.scale = t.scale.data();
                tables.codes = t.codes.data();
                tables.clamped = c.flags ? t.clamped.data() : nullptr;
            }
            tables.unit_rows = unit_rows;
            tables.from_distance_keys = c.distance_keys;
            qk::StageQueryValues query;
            query.projection = t.pq.data();
            // Trial 3 gives the query no residual. Trial 5 gives a non-unit query a squared norm
            // of 0, and odd trials add a basis deviation.
            query.residual = trial == 3 ? 0.0f : 0.4f;
            query.margin = c.codes ? 0.02f : 0.0f;
            query.squared_norm = unit_rows ? 1.0f : (trial == 5 ? 0.0f : 90.0f);
            const qk::StageBoundCertificate certificate(tables, query);
            // A certificate that proves nothing would make both passes trivially agree.
            ASSERT_FALSE(certificate.proves_nothing());
            const qk::ExactScoreBound score(c.form, t.dim, t.norms.data(), t.raw_norms.data(),
                                            unit_rows ? 3.0f : std::sqrt(query.squared_norm),
                                            query.squared_norm);
            // Thresholds: the score bounds of some documents themselves (as
            // floats, so equality is reached), ordinary values, and the ends.
            std::vector<float> thresholds = {0.0f, 0.5f, -0.5f, 300.0f, kInf, -kInf};
            // Documents 0, 17, ... up to 187 each give their own score bound and its two float
            // neighbours. That makes 36 thresholds beside the 6 fixed ones.
            for (int i = 0; i < t.n; i += 17) {
                const float own = static_cast<float>(
                    score.of(i, certificate.upper_inner_product(i, t.bounds[i])));
                thresholds.push_back(own);
                thresholds.push_back(std::nextafter(own, -kInf));
                thresholds.push_back(std::nextafter(own, kInf));
            }
            for (const float threshold : thresholds) {
                const qk::ExclusionRule rule(certificate, score, threshold, query.squared_norm,
                                             t.norms.data(), c.signs_known);
                for (const int first : {0, 5}) {
                    // From 0 the block is all 203 documents. From 5 it is 195, which starts off a
                    // group of four and ends with a remainder of 3 past the groups.
                    const int count = t.n - first - (first == 5 ? 3 : 0);
                    int64_t counted = 0;
                    const std::vector<bool> expected = scalar_decisions(rule, t, first, count);
                    const std::vector<bool> got = block_decisions(rule, t, first, count, counted);
                    ASSERT_EQ(got, expected) << static_cast<int>(c.form) << " " << c.codes << c.flags
                                             << c.distance_keys << " threshold " << threshold;
                    int64_t set = 0;
                    for (const bool b : expected) set += b ? 1 : 0;
                    // The returned count must equal the number of bits set, not just agree in
                    // which bits are set.
                    EXPECT_EQ(counted, set);
                    excluded_seen += set;
                    kept_seen += count - set;
                }
            }
        }
    }
    // The tables exercise both outcomes, not one of them only.
    EXPECT_GT(excluded_seen, 1000);
    // The lower bounds on both counts show the tables drive the rule down both branches.
    EXPECT_GT(kept_seen, 1000);
}

TEST(ExclusionBits, NothingIsWrittenForNoDocumentsAndNothingSetWhenNothingIsProved) {
    Tables t;
    std::mt19937 rng(5);
    t = make_tables(rng, 9, false);
    // A default-built rule excludes nothing.
    const qk::ExclusionRule nothing;  // excludes nothing
    uint64_t word = ~uint64_t{0};
    EXPECT_EQ(nothing.excluded_bits(0, 0, t.bounds.data(), &word), 0);
    // With a count of 0 the word is left as it was.
    EXPECT_EQ(word, ~uint64_t{0});
    EXPECT_EQ(nothing.excluded_bits(0, 9, t.bounds.data(), &word), 0);
    // With nine documents the whole word is cleared, including the 55 bits past the last document.
    EXPECT_EQ(word, 0u);
}
