// What a stage bound proves about an exact score.
//
// A stage bound b = <p(v), pq> + e(v) * qr + qm + eps is computed in float
// from stored projections, codes and residual norms that were themselves
// rounded; the residual norm sqrt(vn^2 - sum p^2) may cancel to nothing for a
// document lying almost inside the basis's span, and a basis is orthonormal
// only to rounding. A certificate widens b by an allowance for every one of
// those roundings into a bound that holds in real arithmetic, and says where
// b proves nothing at all (clamped codes, a basis with more rows than
// dimensions, values outside the range where rounding is relative, rows the
// bound does not measure). The exclusion pass, the commitment and audited
// searches and the early exit all ask these classes, so they agree on what is
// proved. The derivation is in docs/certified_bounds.md.
#pragma once

#include <cstdint>
#include <limits>

namespace quorel_kelvaro {

class InterruptWatch;

// u of docs/certified_bounds.md, step 1.1: the unit roundoff of float.
constexpr double kUnitRoundoff = 0x1p-24;

// An upper bound on the spectral norm of G - I, G the Gram matrix of count
// basis rows of dim floats (0 for no rows): the smallest of several rigorous
// bounds, computed in double with room for that computation's own rounding,
// with the same bits on any thread count (docs/certified_bounds.md, step
// 1.4). Infinite when an entry is not finite or count exceeds dim. Costs
// count^2 * dim / 2 multiply-adds over the threads; with a watch given it
// polls it between rows and throws Interrupted when asked to stop.
double basis_gram_deviation(const float* rows, int count, int dim, InterruptWatch* watch = nullptr);

// The smallest magnitude, other than 0, that a value entering the bounds or
// the exact scores may have for their rounding to be relative only: products
// of two such values, and every sum of them, stay at or above FLT_MIN or are
// 0 (docs/certified_bounds.md, step 2). A table or a query holding a smaller
// value proves nothing.
constexpr float kSmallestCertifiedMagnitude = 0x1p-39f;

// The smallest |value| other than 0 among count floats; +infinity when all
// are 0 or count is 0 or less; NaN values are not looked at. The measure of
// docs/certified_bounds.md, step 2.8.
float smallest_nonzero_magnitude(const float* values, int64_t count);

// One stage of an index as its bounds were computed.
struct StageTables {
    int dim = 0;                 // length of the rows and basis rows
    int size = 0;                // stage dimension s (0 or less: no basis)
    double basis_deviation = 0;  // basis_gram_deviation of the stage's basis
    const float* residuals = nullptr;  // e, N entries
    const float* norms = nullptr;      // vn_eff, N entries
    // Code scales when the bound reads 8-bit codes, else null.
    const float* scale = nullptr;
    // With codes: per document nonzero when a code may have been clamped;
    // when null the codes themselves are looked at (a code at an end of the
    // range may be a clamped one).
    const uint8_t* clamped = nullptr;
    const int8_t* codes = nullptr;
    // Per document nonzero when a value of it lies outside the range where
    // the rounding is relative (docs/certified_bounds.md, step 2): the stage
    // proves nothing about it. Null when no document does.
    const uint8_t* out_of_range = nullptr;
    // Stored rows are unit rows scaled from the rows the exact score reads
    // (so vn is 1 and the query is scaled too); otherwise they are those rows.
    bool unit_rows = false;
    // The L2 bound may come back from a device key vn^2 + qn2 - 2b (its
    // rounding: docs/certified_bounds.md, step 10).
    bool from_distance_keys = false;
};

// The prepared query as one stage's bounds saw it.
struct StageQueryValues {
    const float* projection = nullptr;  // pq, size entries
    float residual = 0.0f;              // qr
    float margin = 0.0f;                // qm
    float squared_norm = 0.0f;          // qn2 as the bounds assume it
};

class StageBoundCertificate {
public:
    // A certificate of nothing.
    StageBoundCertificate() = default;
    StageBoundCertificate(const StageTables& tables, const StageQueryValues& query);

    // Whether no bound of this stage proves anything for this query.
    bool proves_nothing() const { return proves_nothing_; }

    // An upper bound, in real arithmetic, on the inner product of document
    // i's exact-score row (unit-scaled for unit rows) and the query, given
    // its computed stage bound b; +infinity where b proves nothing.
    double upper_inner_product(int32_t i, float b) const;

private:
    friend class ExclusionRule;
    bool codes_may_be_clamped(int32_t i) const;
    bool out_of_range(int32_t i) const {
        return tables_.out_of_range != nullptr && tables_.out_of_range[i] != 0;
    }

    StageTables tables_;
    bool proves_nothing_ = true;
    // Per query: the allowance is k0 + k1 * vn + (k2 - qr) * e
    // + sqrt(e^2 * (1 + 4u) + c * vn^2) * query_residual (+ the key term),
    // as docs/certified_bounds.md, step 8, derives it.
    double k0_ = 0, k1_ = 0, k2_ = 0, c_ = 0;
    double query_residual_ = 0;  // the certified residual norm of the query
    double qr_ = 0;
    double qn2_ = 0;
};

// Turns a certified inner-product bound of document i into a bound on the
// exact score that exact_score computes: a lower bound on the squared
// distance under L2, an upper bound on the cosine otherwise. Where nothing
// can be said the bound is the useless end (-inf under L2, +inf otherwise).
class ExactScoreBound {
public:
    enum class Form { L2, UNIT_COSINE, SCALED_COSINE };

    // raw_norms: norms of the rows before any scaling (unit rows only);
    // query_norm: the query's norm before any scaling; qn2: its squared norm
    // as the bounds assume it.
    ExactScoreBound() = default;
    ExactScoreBound(Form form, int dim, const float* norms, const float* raw_norms,
                    float query_norm, float qn2);

    Form form() const { return form_; }
    bool is_l2() const { return form_ == Form::L2; }
    double useless() const {
        return is_l2() ? -std::numeric_limits<double>::infinity()
                       : std::numeric_limits<double>::infinity();
    }
    double of(int32_t i, double upper_inner_product) const;
    // Whether it shows a score strictly worse than `score`.
    bool strictly_worse(double bound, float score) const {
        return is_l2() ? bound > score : bound < score;
    }

private:
    friend class ExclusionRule;
    Form form_ = Form::L2;
    const float* norms_ = nullptr;
    const float* raw_norms_ = nullptr;
    double query_norm_ = 0;
    double qn2_ = 0;
    double qn_ = 0;
    double norm_rounding_ = 0;
    double score_rounding_ = 0;
};

}  // namespace quorel_kelvaro
