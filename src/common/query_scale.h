// Cosine queries of extreme norm, brought near unit norm by a power of two.
//
// A cosine does not depend on the query's scale, and multiplying a float by a
// power of two changes no significand, so every cosine formed from the scaled
// query is the one an unscaled query of ordinary norm gives. The searches
// form the query's squared norm, and its product with a row's squared norm,
// in single precision, and treat a query as zero below fixed guards: a
// squared norm of 1e-12 (engine batch), a norm of 1e-12 (engine single), a
// norm of 1e-10 (staged search) and a root of 1e-10 of the product of the two
// squared norms (exact score, whose non-zero 8-bit rows have squared norms of
// at least 1). A query whose squared norm lies in [2^-38, 2^60] meets none of
// them: 2^-38 (about 3.6e-12) lies above the largest guard with room for the
// rounding of a single-precision sum, and 2^60 times the squared norm of an
// 8-bit row (at most 65025 per coordinate) stays far below the float limit
// of 2^128. Such a query is used as it is, every bit; a non-zero query outside
// the range is scaled into it before any score or bound is formed. A zero
// query, and one holding a value that is not finite, keeps its own handling.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace quorel_kelvaro {

constexpr int kLeastQuerySquaredNormExponent = -38;
constexpr int kGreatestQuerySquaredNormExponent = 60;

// The power of two p by which a cosine query of d values is multiplied: 0
// when its squared norm lies in the range, or when it is zero or not finite.
//
// The squared norm is summed in double, where a float's square neither
// overflows nor underflows. p puts the largest magnitude in [0.5, 1), so the
// squared norm lands in [0.25, d). Scaling up is then exact. Scaling down is
// exact as long as every non-zero value stays a normal float; where the
// values span more than 2^125, p scales down only as far as that allows
// while the squared norm stays at most 2^60. Only a query whose non-zero
// values span more than about 2^156 cannot be scaled without loss: the values
// that fall below 2^-126 round to a subnormal float or to zero.
inline int cosine_scale_exponent(const float* q, int d) {
    double squares = 0.0;
    float largest = 0.0f;
    float smallest = 0.0f;  // the smallest non-zero magnitude
    for (int j = 0; j < d; ++j) {
        const float magnitude = std::fabs(q[j]);
        const double value = q[j];
        squares += value * value;
        largest = std::max(largest, magnitude);
        if (magnitude > 0.0f && (smallest == 0.0f || magnitude < smallest)) smallest = magnitude;
    }
    if (!(squares > 0.0) || !std::isfinite(squares)) return 0;
    if (squares >= std::ldexp(1.0, kLeastQuerySquaredNormExponent) &&
        squares <= std::ldexp(1.0, kGreatestQuerySquaredNormExponent))
        return 0;
    int largest_exponent = 0;
    std::frexp(largest, &largest_exponent);  // largest in [2^(e-1), 2^e)
    const int unit = -largest_exponent;
    if (unit >= 0) return unit;
    int smallest_exponent = 0;
    std::frexp(smallest, &smallest_exponent);
    // The smallest value stays at least 2^-126 for p >= -125 - its exponent;
    // the squared norm, below 2^E, stays at most 2^60 for p <= -ceil((E - 60) / 2).
    const int keeps_normal = -125 - smallest_exponent;
    int squares_exponent = 0;
    std::frexp(squares, &squares_exponent);
    const int keeps_in_range = -((squares_exponent - kGreatestQuerySquaredNormExponent + 1) / 2);
    return std::max(unit, std::min(keeps_normal, keeps_in_range));
}

// out[j] = q[j] * 2^exponent for j < d.
inline void scale_by_power_of_two(const float* q, int d, int exponent, float* out) {
    for (int j = 0; j < d; ++j) out[j] = std::ldexp(q[j], exponent);
}

// The cosine query as the searches use it: q itself (not copied) when its
// exponent is 0, else storage, resized to d, holding the scaled query.
inline const float* cosine_query_in_range(const float* q, int d, std::vector<float>& storage) {
    const int exponent = cosine_scale_exponent(q, d);
    if (exponent == 0) return q;
    storage.resize(static_cast<size_t>(d));
    scale_by_power_of_two(q, d, exponent, storage.data());
    return storage.data();
}

// nq cosine queries of d values, row-major, as the searches use them: queries
// itself (not copied) when no row needs scaling, else storage holding a copy
// whose rows outside the range are scaled. nq <= 0 or d <= 0: queries itself.
inline const float* cosine_queries_in_range(const float* queries, int64_t nq, int d,
                                            std::vector<float>& storage) {
    if (nq <= 0 || d <= 0) return queries;
    bool copied = false;
    for (int64_t i = 0; i < nq; ++i) {
        const float* row = queries + i * d;
        const int exponent = cosine_scale_exponent(row, d);
        if (exponent == 0) continue;
        if (!copied) {
            storage.resize(static_cast<size_t>(nq) * static_cast<size_t>(d));
            std::memcpy(storage.data(), queries, storage.size() * sizeof(float));
            copied = true;
        }
        scale_by_power_of_two(row, d, exponent, storage.data() + i * d);
    }
    return copied ? storage.data() : queries;
}

}  // namespace quorel_kelvaro
