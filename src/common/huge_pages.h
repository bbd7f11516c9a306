// Advice that a large table be backed by huge pages where the system offers
// them on request (transparent huge pages in "madvise" mode).
//
// A search reads its tables whole (the stage-1 scan) or row by row at random
// (the sample, stage 2, the exact scores of the pool). With pages of 4 KB
// nearly every row read at random misses the translation buffer, and the scan
// crosses a page every 4 KB; with pages of 2 MB a table of a few hundred MB
// fits the translation buffer. Measured on a float stage-1 scan of 200,000
// rows of 64: from 19-20 to 23 GB/s, the read bandwidth of one thread; rows of
// 128 gathered by id a quarter faster.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>

namespace quorel_kelvaro {

// Asks for huge pages under the whole 2 MB pages inside [data, data + bytes),
// before the table is first written. Only advice: where the system refuses
// (huge pages off, memory not mapped privately) the table keeps its pages and
// nothing else changes, so the answer of madvise is not looked at.
inline void advise_huge_pages(const void* data, size_t bytes) {
    constexpr uintptr_t kHugePage = uintptr_t{2} << 20;
    const uintptr_t start = reinterpret_cast<uintptr_t>(data);
    const uintptr_t begin = (start + kHugePage - 1) & ~(kHugePage - 1);
    const uintptr_t end = (start + bytes) & ~(kHugePage - 1);
    if (data != nullptr && end > begin)
        static_cast<void>(madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE));
}

}  // namespace quorel_kelvaro
