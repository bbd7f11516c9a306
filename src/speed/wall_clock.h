// Wall-clock readings of the engine's searches: the system clock in
// nanoseconds, and the difference of two readings in milliseconds.
#pragma once

#include <chrono>
#include <cstdint>

namespace quorel_kelvaro {

inline int64_t wall_clock_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

inline double milliseconds_between(int64_t t0_ns, int64_t t1_ns) {
    return static_cast<double>(t1_ns - t0_ns) / 1000000.0;
}

}  // namespace quorel_kelvaro
