// How a parallel loop cuts count items into one contiguous share per thread,
// and when a scan is worth the threads at all.
#pragma once

#include <omp.h>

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

// Below this many multiply-adds a scan runs on the calling thread: starting
// the threads costs more than they save.
constexpr int64_t kSerialMultiplyAdds = int64_t{1} << 17;

inline bool worth_threads(int64_t multiply_adds) { return multiply_adds >= kSerialMultiplyAdds; }

// Runs per_share(part, share) once on each thread of a team of at most
// `threads` (only the calling thread unless parallel), share being the
// part's contiguous share of count items. Returns how many parts the team
// had, so how many entries of the per-part state are filled; which thread
// runs which part never changes a share.
template <class PerShare>
int run_shares(int64_t count, bool parallel, int threads, const PerShare& per_share) {
    int parts_used = 1;
#pragma omp parallel if (parallel) num_threads(threads)
    {
        const int parts = omp_get_num_threads(), part = omp_get_thread_num();
        if (part == 0) parts_used = parts;
        per_share(part, share_of(count, parts, part));
    }
    return parts_used;
}

}  // namespace quorel_kelvaro::kernels
