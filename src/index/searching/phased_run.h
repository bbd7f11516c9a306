// One parallel region for the whole of a query: its work goes in phases of
// independent units, each phase closed by one serial step.
//
// Any thread takes the next unit of the open phase; the thread that finishes
// the phase's last unit runs the closing step and opens the next phase. So
// no phase waits for a thread that has not started (a busy machine may keep
// some of the team off the processor for a while): a late thread finds the
// units taken and moves on. Threads that run out of units wait for the
// closing step by pausing, then yielding the processor. Which thread runs a
// unit or a closing step never changes a result: units write disjoint
// results and closing steps read them all.
#pragma once

#include <immintrin.h>
#include <omp.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "common/thread_count.h"

namespace quorel_kelvaro {

// One phase of a run: what it does, how many units it has (read once the
// phase opens, so after the previous closing step), the work of one unit,
// and the closing step (none when empty) that runs once every unit is done.
struct Phase {
    const char* name;
    std::function<int()> units;
    std::function<void(int)> work;
    std::function<void()> close;
};

// Runs phases[0 .. count - 1] in order. The work is shared by at most
// `threads` threads (no more than the runtime's default); with threads <= 1,
// or inside another parallel region, everything runs on the calling thread.
// The first exception thrown by a unit or a closing step stops the run and
// is rethrown to the caller.
inline void run_phases(const Phase* phases, int count, int threads) {
    std::unique_ptr<std::atomic<int>[]> taken(new std::atomic<int>[count]);
    std::unique_ptr<std::atomic<int>[]> finished(new std::atomic<int>[count]);
    for (int p = 0; p < count; ++p) {
        taken[p].store(0, std::memory_order_relaxed);
        finished[p].store(0, std::memory_order_relaxed);
    }
    std::atomic<int> open{0};
    std::atomic<bool> failed{false};
    std::exception_ptr failure;
    std::mutex failure_mutex;

    auto fail = [&] {
        std::lock_guard<std::mutex> lock(failure_mutex);
        if (!failure) failure = std::current_exception();
        failed.store(true, std::memory_order_release);
        open.store(count, std::memory_order_release);
    };
    auto close_phase = [&](int p) {
        if (failed.load(std::memory_order_acquire)) return;
        try {
            if (phases[p].close) phases[p].close();
        } catch (...) {
            fail();
            return;
        }
        open.store(p + 1, std::memory_order_release);
    };
    auto run = [&] {
        for (int p = 0; p < count; ++p) {
            for (int spins = 0; open.load(std::memory_order_acquire) < p; ++spins) {
                if (spins < 64)
                    _mm_pause();
                else
                    std::this_thread::yield();
            }
            if (failed.load(std::memory_order_acquire)) return;
            const int total = phases[p].units();
            if (total <= 0) {
                if (taken[p].fetch_add(1, std::memory_order_relaxed) == 0) close_phase(p);
                continue;
            }
            for (int u; (u = taken[p].fetch_add(1, std::memory_order_relaxed)) < total;) {
                if (failed.load(std::memory_order_acquire)) return;
                try {
                    phases[p].work(u);
                } catch (...) {
                    fail();
                    return;
                }
                if (finished[p].fetch_add(1, std::memory_order_acq_rel) + 1 == total) close_phase(p);
            }
        }
    };
    const int team = std::min(threads, parallel_threads());
    if (team > 1) {
#pragma omp parallel num_threads(team)
        run();
    } else {
        run();
    }
    if (failure) std::rethrow_exception(failure);
}

}  // namespace quorel_kelvaro
