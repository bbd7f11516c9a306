// A reader-writer lock that lets a waiting writer in ahead of the readers
// that come after it. The C library's lock (behind std::shared_mutex) prefers
// readers, so a steady stream of overlapping searches would keep a build
// waiting for ever. Not recursive for readers either: a thread that holds it
// shared and asks again waits behind any waiting writer.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace quorel_kelvaro {

class WriterFirstMutex {
public:
    // Exclusive, for std::unique_lock.
    void lock() {
        std::unique_lock<std::mutex> guard(mutex_);
        ++writers_waiting_;
        changed_.wait(guard, [this] { return !writing_ && readers_ == 0; });
        --writers_waiting_;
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
        changed_.wait(guard, [this] { return !writing_ && writers_waiting_ == 0; });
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
};

}  // namespace quorel_kelvaro
