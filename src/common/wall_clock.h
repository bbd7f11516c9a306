// Readings of the system clock for the timings of searches and builds.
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

// Milliseconds between two readings.
inline double milliseconds_between(int64_t t0_ns, int64_t t1_ns) {
    return static_cast<double>(t1_ns - t0_ns) / 1e6;
}

// Milliseconds elapsed since the reading start_ns.
inline double milliseconds_since(int64_t start_ns) {
    return milliseconds_between(start_ns, wall_clock_ns());
}

}  // namespace quorel_kelvaro
