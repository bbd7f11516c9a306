// The 8-bit encoding of a float corpus, c = (x + 1) * 127.5 truncated, and
// the same map applied to a query, so that the query meets the encoded rows
// in their own space.
#pragma once

#include <cmath>
#include <cstdint>

namespace quorel_kelvaro {

// The values the encoding keeps without clamping.
constexpr float kLeastEncodedValue = -1.0f;
constexpr float kGreatestEncodedValue = 1.0f;

// (x + 1) * 127.5, each step rounded in single precision.
inline float encoding_of(float x) { return (x + 1.0f) * 127.5f; }

// Whether x is encoded without clamping: a number in [-1, 1].
inline bool encodes_unclamped(float x) { return x >= kLeastEncodedValue && x <= kGreatestEncodedValue; }

// A row value to its byte: the encoding clamped to 0..255 and truncated; a
// NaN encodes as 0.
inline uint8_t encode_row_value(float x) {
    const float c = encoding_of(x);
    if (!(c >= 0.0f)) return 0;
    if (c > 255.0f) return 255;
    return static_cast<uint8_t>(c);
}

// A query value in the rows' space: the encoding rounded down, which is the
// rows' byte for every x in [-1, 1] and goes on along the same line beyond,
// unclamped.
inline float encode_query_value(float x) { return std::floor(encoding_of(x)); }

}  // namespace quorel_kelvaro
