// Cosine queries and rows of extreme norm, brought near unit norm by a power
// of two.
//
// A power of two changes no cosine (docs/query_scale.md, step 1). A query
// whose squared norm lies in [2^-38, 2^60] meets none of the searches' zero
// guards and overflows no product (step 3), so it is used as it is, every
// bit; a non-zero query outside the range is scaled into it before any score
// or bound is formed (step 4). A zero query, and one holding a value that is
// not finite, keeps its own handling. Float rows of a cosine corpus are
// treated alike with the range [2^-20, 2^60] (step 5).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace quorel_kelvaro {

// The range of docs/query_scale.md, step 3.
constexpr int kLeastQuerySquaredNormExponent = -38;
constexpr int kGreatestQuerySquaredNormExponent = 60;
// The range of float rows, docs/query_scale.md, step 5.
constexpr int kLeastRowSquaredNormExponent = -20;
constexpr int kGreatestRowSquaredNormExponent = 60;

// The power of two p by which d values are multiplied to bring their squared
// norm into [2^least, 2^greatest]: 0 when it lies there already, or when the
// values are zero or not finite. p puts the largest magnitude in [0.5, 1),
// or scales down less where that would take a non-zero value below the
// normal floats, as long as the squared norm stays at most 2^greatest; the
// scaling is exact but for values spanning more than about 2^156
// (docs/query_scale.md, step 4).
inline int scale_exponent_into(const float* q, int d, int least, int greatest) {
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
    if (squares >= std::ldexp(1.0, least) && squares <= std::ldexp(1.0, greatest)) return 0;
    int largest_exponent = 0;
    std::frexp(largest, &largest_exponent);  // largest in [2^(e-1), 2^e)
    const int unit = -largest_exponent;
    if (unit >= 0) return unit;
    int smallest_exponent = 0;
    std::frexp(smallest, &smallest_exponent);
    // The smallest value stays at least 2^-126 for p >= -125 - its exponent;
    // the squared norm, below 2^E, stays at most 2^greatest for
    // p <= -ceil((E - greatest) / 2) (step 4.3).
    const int keeps_normal = -125 - smallest_exponent;
    int squares_exponent = 0;
    std::frexp(squares, &squares_exponent);
    const int keeps_in_range = -((squares_exponent - greatest + 1) / 2);
    return std::max(unit, std::min(keeps_normal, keeps_in_range));
}

// The power of two by which a cosine query of d values is multiplied.
inline int cosine_scale_exponent(const float* q, int d) {
    return scale_exponent_into(q, d, kLeastQuerySquaredNormExponent, kGreatestQuerySquaredNormExponent);
}

// The power of two by which a float row of a cosine corpus is multiplied
// before its norm, its unit row or its cosine is formed.
inline int row_scale_exponent(const float* row, int d) {
    return scale_exponent_into(row, d, kLeastRowSquaredNormExponent, kGreatestRowSquaredNormExponent);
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
