// How a parallel loop cuts count items into one contiguous share per thread.
#pragma once

#include <algorithm>
#include <cstdint>

namespace quorel_kelvaro::kernels {

// Contiguous share [begin, end) of count items for part p of parts: the
// first count mod parts parts take one item more.
struct Share {
    int64_t begin;
    int64_t end;
};
inline Share share_of(int64_t count, int parts, int p) {
    const int64_t base = count / parts, extra = count % parts;
    const int64_t begin = p * base + std::min<int64_t>(p, extra);
    return {begin, begin + base + (p < extra ? 1 : 0)};
}

}  // namespace quorel_kelvaro::kernels
