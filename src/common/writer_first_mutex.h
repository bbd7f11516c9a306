// A reader-writer lock that lets a waiting writer in ahead of the readers
// that come after it. The C library's lock (behind std::shared_mutex) prefers
// readers, so a steady stream of overlapping searches would keep a build
// waiting for ever. Not recursive for readers either: a thread that holds it
// shared and asks again waits behind any waiting writer.
//
// A wait for it asks the calling thread's interrupt poll (common/
// interruption.h) every kInterruptPollInterval and gives up with Interrupted
// when the poll reports one, holding nothing.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "common/interruption.h"

namespace quorel_kelvaro {

class WriterFirstMutex {
public:
    // Exclusive, for std::unique_lock.
    void lock() {
        std::unique_lock<std::mutex> guard(mutex_);
        ++writers_waiting_;
        const bool entered = wait(guard, [this] { return !writing_ && readers_ == 0; });
        --writers_waiting_;
        if (!entered) {
            // Readers held off by this writer may enter now.
            guard.unlock();
            changed_.notify_all();
            throw Interrupted();
        }
        writing_ = true;
    }
    void unlock() {
        {
            const std::lock_guard<std::mutex> guard(mutex_);
            writing_ = false;
        }
        changed_.notify_all();
    }

    // Shared, for std::shared_lock.
    void lock_shared() {
        std::unique_lock<std::mutex> guard(mutex_);
        if (!wait(guard, [this] { return !writing_ && writers_waiting_ == 0; }))
            throw Interrupted();
        ++readers_;
    }
    void unlock_shared() {
        bool writer_may_enter = false;
        {
            const std::lock_guard<std::mutex> guard(mutex_);
            writer_may_enter = --readers_ == 0 && writers_waiting_ > 0;
        }
        if (writer_may_enter) changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int64_t readers_ = 0;
    int64_t writers_waiting_ = 0;
    bool writing_ = false;

    // Waits until may_enter() holds (true), or until the calling thread's
    // poll reports an interrupt (false). The poll is asked with the guard
    // let go, so that it never holds up the lock's other users.
    template <class MayEnter>
    bool wait(std::unique_lock<std::mutex>& guard, MayEnter may_enter) {
        InterruptPollScope* const scope = InterruptPollScope::current();
        if (scope == nullptr) {
            changed_.wait(guard, may_enter);
            return true;
        }
        while (!may_enter()) {
            if (changed_.wait_for(guard, kInterruptPollInterval, may_enter)) return true;
            guard.unlock();
            const bool interrupted = scope->pending();
            guard.lock();
            if (interrupted && !may_enter()) return false;
        }
        return true;
    }
};

}  // namespace quorel_kelvaro
