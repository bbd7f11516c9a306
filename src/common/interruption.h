// Stopping a long operation early when its caller asks. The caller installs,
// for its calls on its own thread, a poll that tells whether an interrupt is
// pending; long operations, and waits for a lock, ask it between blocks of
// work and then throw Interrupted, never from inside a parallel region. A
// poll is asked while the operation holds its locks, inside parallel
// regions: it only answers, and must never run code that could take one of
// those locks or end the thread.
#pragma once

#include <atomic>
#include <chrono>
#include <exception>
#include <thread>

namespace quorel_kelvaro {

// How often a long operation, or a wait for a lock, asks the poll: short
// enough that an interrupt lands within a tenth of a second of work, long
// enough that polling costs nothing measurable.
inline constexpr std::chrono::milliseconds kInterruptPollInterval{20};

// Thrown by an operation that stopped because its caller's poll reported an
// interrupt. Each operation says what it leaves behind.
class Interrupted : public std::exception {
public:
    const char* what() const noexcept override { return "interrupted"; }
};

// Installs poll(context) for the calling thread while it lives. Scopes nest:
// the innermost one answers, and its end restores the one around it.
class InterruptPollScope {
public:
    using Poll = bool (*)(void* context);

    InterruptPollScope(Poll poll, void* context) : poll_(poll), context_(context), outer_(current_) {
        current_ = this;
    }
    ~InterruptPollScope() { current_ = outer_; }
    InterruptPollScope(const InterruptPollScope&) = delete;
    InterruptPollScope& operator=(const InterruptPollScope&) = delete;

    // The scope installed on the calling thread, or null when there is none.
    static InterruptPollScope* current() { return current_; }

    // Whether an interrupt is pending. Once the poll has said yes it is not
    // asked again: what it reported (an error it keeps, say) must survive
    // until the caller collects it.
    bool pending() {
        if (!reported_ && poll_(context_)) reported_ = true;
        return reported_;
    }

    // Whether the poll reported an interrupt at any time in this scope.
    bool reported() const { return reported_; }

private:
    Poll poll_;
    void* context_;
    InterruptPollScope* outer_;
    bool reported_ = false;
    static inline thread_local InterruptPollScope* current_ = nullptr;
};

// The interrupt check of one long operation, made on the calling thread
// before its work starts. Any thread of the operation may ask
// stop_requested() between blocks; only the calling thread asks the poll,
// and at most once per interval. Worker threads see the answer through one
// shared flag.
// Without an installed poll the check never stops anything.
class InterruptWatch {
public:
    InterruptWatch()
        : scope_(InterruptPollScope::current()),
          owner_(std::this_thread::get_id()),
          last_poll_(std::chrono::steady_clock::now()) {}
    InterruptWatch(const InterruptWatch&) = delete;
    InterruptWatch& operator=(const InterruptWatch&) = delete;

    // True once an interrupt is pending: the caller of the block skips the
    // rest of its work.
    bool stop_requested() {
        if (stopped_.load(std::memory_order_relaxed)) return true;
        if (scope_ == nullptr || std::this_thread::get_id() != owner_) return false;
        const auto now = std::chrono::steady_clock::now();
        if (now - last_poll_ < kInterruptPollInterval) return false;
        last_poll_ = now;
        if (!scope_->pending()) return false;
        stopped_.store(true, std::memory_order_relaxed);
        return true;
    }

    // Throws Interrupted when some block saw a pending interrupt; called
    // after the parallel region, where throwing is safe.
    void throw_if_stopped() const {
        if (stopped_.load(std::memory_order_relaxed)) throw Interrupted();
    }

private:
    InterruptPollScope* const scope_;
    const std::thread::id owner_;
    std::chrono::steady_clock::time_point last_poll_;
    std::atomic<bool> stopped_{false};
};

}  // namespace quorel_kelvaro
