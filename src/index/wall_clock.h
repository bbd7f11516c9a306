// Readings of the system clock for the timings of the index.
#pragma once

#include <chrono>
#include <cstdint>

namespace quorel_kelvaro {

// Nanoseconds of the system clock since its epoch.
inline int64_t wall_clock_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Milliseconds elapsed since the reading start_ns.
inline double milliseconds_since(int64_t start_ns) {
    return static_cast<double>(wall_clock_ns() - start_ns) / 1e6;
}

}  // namespace quorel_kelvaro
