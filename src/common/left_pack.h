// Packing the set lanes of an eight-lane vector to its left, in lane order:
// how the scans compact the entries that pass a test without a branch per
// entry.
#pragma once

#include <immintrin.h>

#include <cstdint>

namespace quorel_kelvaro::kernels {

// For each mask of eight lanes, the set lanes in ascending order, one byte
// each from the lowest byte: the permutation that packs them to the left.
struct LeftPack {
    uint64_t order[256];
    constexpr LeftPack() : order() {
        for (int mask = 0; mask < 256; ++mask) {
            uint64_t packed = 0;
            int at = 0;
            for (int lane = 0; lane < 8; ++lane)
                if (mask >> lane & 1) packed |= static_cast<uint64_t>(lane) << (8 * at++);
            order[mask] = packed;
        }
    }
};
inline constexpr LeftPack kLeftPack{};

// The lanes of v set in mask (bit l for lane l), packed to the left in lane
// order; the lanes past them hold values of no use.
inline __m256 left_pack(__m256 v, unsigned mask) {
    const __m256i order = _mm256_cvtepu8_epi32(
        _mm_loadl_epi64(reinterpret_cast<const __m128i*>(&kLeftPack.order[mask & 0xFFu])));
    return _mm256_permutevar8x32_ps(v, order);
}

}  // namespace quorel_kelvaro::kernels
