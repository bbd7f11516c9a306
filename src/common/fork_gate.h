// Fork and the calls in progress on other threads. A forked child starts with
// only the thread that forked: a lock another thread held, and whatever that
// thread was changing under it, would stay so in the child for good. Every
// call on an index holds a pass of this gate for its whole length (waiting
// for the index's lock included); fork, through pthread_atfork, waits until
// no pass is out and holds off new ones, so that the child finds every index
// lock free and every index as the last finished call left it.
//
// The wait is bounded by the calls in progress: a call holding a pass never
// waits for anything the forking thread holds (the interpreter lock above
// all: the bindings let go of it for the whole of the core's work).
#pragma once

#include <pthread.h>

#include <new>

#include "common/writer_first_mutex.h"

namespace quorel_kelvaro {

class ForkGate {
public:
    // Holds a pass for its own life. A thread already holding one only counts
    // the new one: a second shared hold could wait behind the fork, which
    // waits for the first.
    class Pass {
    public:
        Pass() {
            if (depth_ == 0) gate().lock_shared();
            ++depth_;
        }
        ~Pass() {
            if (--depth_ == 0) gate().unlock_shared();
        }
        Pass(const Pass&) = delete;
        Pass& operator=(const Pass&) = delete;
    };

private:
    static inline thread_local int depth_ = 0;
    // Whether the thread forking now holds a pass itself (it cannot wait for
    // its own call): it forks without closing the gate.
    static inline bool forking_inside_a_call_ = false;

    static WriterFirstMutex& gate() {
        alignas(WriterFirstMutex) static unsigned char storage[sizeof(WriterFirstMutex)];
        static WriterFirstMutex* const made = [] {
            WriterFirstMutex* gate = new (storage) WriterFirstMutex;
            pthread_atfork(&close_for_fork, &open_in_parent, &open_in_child);
            return gate;
        }();
        return *made;
    }

    static void close_for_fork() {
        forking_inside_a_call_ = depth_ > 0;
        if (!forking_inside_a_call_) gate().lock();
    }
    static void open_in_parent() {
        if (!forking_inside_a_call_) gate().unlock();
    }
    // The threads that waited at the gate do not exist in the child, and its
    // condition variable may still count them as waiting: the child starts a
    // gate of its own, open, holding the pass of its one thread if any.
    static void open_in_child() {
        WriterFirstMutex* gate = new (&ForkGate::gate()) WriterFirstMutex;
        if (depth_ > 0) gate->lock_shared();
    }
};

}  // namespace quorel_kelvaro
