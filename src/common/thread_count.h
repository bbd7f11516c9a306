// How many threads the core's parallel loops use. One place decides, so that
// a forked child runs every loop on its one thread: the OpenMP runtime's
// pool of worker threads does not survive fork, and a child that starts a
// team of several threads waits for them forever.
#pragma once

#include <omp.h>
#include <pthread.h>

#include <algorithm>
#include <mutex>

namespace quorel_kelvaro {

// Threads that a parallel region started now on the calling thread may get
// (at least 1). Regions without a num_threads clause get the same number.
inline int parallel_threads() { return std::max(1, omp_get_max_threads()); }

// Makes every child forked from now on run its parallel regions on one
// thread; registers once per process, whoever calls it. Results do not depend
// on the number of threads, so a child answers as its parent would.
inline void keep_forked_children_single_threaded() {
    static std::once_flag registered;
    std::call_once(registered, [] { pthread_atfork(nullptr, nullptr, [] { omp_set_num_threads(1); }); });
}

}  // namespace quorel_kelvaro
