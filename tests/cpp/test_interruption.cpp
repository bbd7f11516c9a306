// The interrupt watch of long operations: who asks the caller's poll, how
// often, and what a stop leaves for the caller.
#include <gtest/gtest.h>
#include <omp.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "common/interruption.h"

namespace qk = quorel_kelvaro;

namespace {

// A poll that counts its calls, records the thread that made them, and
// reports an interrupt from the call numbered `answer_from` on.
struct CountingPoll {
    int answer_from = 1;
    std::atomic<int> calls{0};
    std::atomic<bool> from_other_thread{false};
    std::thread::id owner = std::this_thread::get_id();

    static bool poll(void* context) {
        auto* self = static_cast<CountingPoll*>(context);
        if (std::this_thread::get_id() != self->owner) self->from_other_thread = true;
        return ++self->calls >= self->answer_from;
    }
};

// Asks watch between blocks of about a millisecond until it says stop or
// `limit` passes; returns whether it said stop.
bool spin_until_stopped(qk::InterruptWatch& watch, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (watch.stop_requested()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

}  // namespace

TEST(Interruption, WithoutAPollNothingStops) {
    qk::InterruptWatch watch;
    EXPECT_FALSE(spin_until_stopped(watch, std::chrono::milliseconds(60)));
    EXPECT_NO_THROW(watch.throw_if_stopped());
}

TEST(Interruption, OnlyTheCallingThreadPollsAndEveryThreadSeesTheStop) {
    CountingPoll counting;
    counting.answer_from = 3;
    qk::InterruptPollScope scope(&CountingPoll::poll, &counting);
    qk::InterruptWatch watch;
    std::vector<int> stopped(4, 0);
#pragma omp parallel num_threads(4)
    stopped[omp_get_thread_num()] = spin_until_stopped(watch, std::chrono::seconds(20)) ? 1 : 0;
    EXPECT_FALSE(counting.from_other_thread.load());
    // Asked until it reports, then never again, though every thread went on
    // asking the watch.
    EXPECT_EQ(counting.calls.load(), 3);
    for (int thread = 0; thread < 4; ++thread) EXPECT_EQ(stopped[thread], 1) << "thread " << thread;
    EXPECT_THROW(watch.throw_if_stopped(), qk::Interrupted);
    EXPECT_TRUE(scope.reported());
}

TEST(Interruption, AReportedInterruptIsNotPolledAgain) {
    CountingPoll counting;
    qk::InterruptPollScope scope(&CountingPoll::poll, &counting);
    qk::InterruptWatch first;
    ASSERT_TRUE(spin_until_stopped(first, std::chrono::seconds(20)));
    // A later operation of the same call stops at its first poll, without
    // asking the caller again.
    qk::InterruptWatch second;
    ASSERT_TRUE(spin_until_stopped(second, std::chrono::seconds(20)));
    EXPECT_EQ(counting.calls.load(), 1);
}

TEST(Interruption, ScopesNestAndTheInnerOneEndsFirst) {
    CountingPoll outer_poll, inner_poll;
    qk::InterruptPollScope outer(&CountingPoll::poll, &outer_poll);
    {
        qk::InterruptPollScope inner(&CountingPoll::poll, &inner_poll);
        EXPECT_EQ(qk::InterruptPollScope::current(), &inner);
    }
    EXPECT_EQ(qk::InterruptPollScope::current(), &outer);
    qk::InterruptWatch watch;
    ASSERT_TRUE(spin_until_stopped(watch, std::chrono::seconds(20)));
    EXPECT_EQ(outer_poll.calls.load(), 1);
    EXPECT_EQ(inner_poll.calls.load(), 0);
}
