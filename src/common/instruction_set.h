// The one run-time choice of vector width: the kernels that have a sixteen-lane
// variant (projection tiles, query-block tiles) give the same bits in eight
// lanes, so the choice changes speed only. Setting QUOREL_FORCE_EIGHT_LANES
// (to anything but "" or "0") keeps a processor with AVX-512 on the eight-lane
// code, so that both variants can be compared on one machine.
#pragma once

#include <cstdlib>
#include <cstring>

namespace quorel_kelvaro::kernels {

// Whether the processor runs AVX-512F, asked once.
inline bool processor_has_avx512() {
    static const bool has = __builtin_cpu_supports("avx512f");
    return has;
}

// The decision itself, from what the processor has and the value of
// QUOREL_FORCE_EIGHT_LANES (null when it is not set).
inline bool sixteen_lanes_chosen(bool has_avx512, const char* force_eight_lanes) {
    const bool forced = force_eight_lanes != nullptr && std::strcmp(force_eight_lanes, "") != 0 &&
                        std::strcmp(force_eight_lanes, "0") != 0;
    return has_avx512 && !forced;
}

// Whether the sixteen-lane variants run: decided at the first call, from the
// environment as it is then, and the same for the rest of the process, so
// that a basis interleaved for one width is never read by the other.
inline bool use_sixteen_lanes() {
    static const bool chosen =
        sixteen_lanes_chosen(processor_has_avx512(), std::getenv("QUOREL_FORCE_EIGHT_LANES"));
    return chosen;
}

}  // namespace quorel_kelvaro::kernels
