// The index's lock, the waits for it, and the keep-alive token of a borrowed
// corpus, through the C++ interface: a token lives exactly as long as the index reads its rows,
// and is released only once the index's lock is free again, so that its
// release may wait for anything, a search of the same index included.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "common/interruption.h"
#include "index/kelvaro_l2.h"

namespace qk = quorel_kelvaro;

namespace {

qk::Config small_config() {
    qk::Config cfg;
    cfg.dim = 4;
    cfg.stage1_dim = 2;
    cfg.stage2_dim = 3;
    cfg.k = 2;
    return cfg;
}

// Rows 0..n*dim-1 modulo 256.
std::vector<uint8_t> byte_rows(int n, int dim) {
    std::vector<uint8_t> rows(static_cast<size_t>(n) * dim);
    for (size_t i = 0; i < rows.size(); ++i) rows[i] = static_cast<uint8_t>(i * 37 % 256);
    return rows;
}

// A token over rows whose release records whether a search of index could
// run at that moment (another thread takes a Reading, given a few seconds):
// false would mean the release came while the index's lock was still held.
// The reader is kept here, not waited for in the release: were the lock
// still held there, it could only finish after the release returned.
struct ObservedToken {
    bool released = false;
    bool index_free_at_release = false;
    std::future<void> reader;

    std::shared_ptr<const void> make(const qk::KelvaroL2& index, const void* rows) {
        return std::shared_ptr<const void>(rows, [this, &index](const void*) {
            reader = std::async(std::launch::async,
                                [&index] { const qk::KelvaroL2::Reading reading(index); });
            index_free_at_release =
                reader.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
            released = true;
        });
    }
};

}  // namespace

TEST(IndexLocking, TokenLivesWhileItsRowsAreReadAndIsReleasedOutsideTheLock) {
    const std::vector<uint8_t> first = byte_rows(6, 4), second = byte_rows(5, 4);
    qk::KelvaroL2 index(small_config());
    ObservedToken token;
    index.build(first.data(), 6, token.make(index, first.data()));
    EXPECT_FALSE(token.released);
    // A load keeps the corpus, and with it the token.
    EXPECT_FALSE(index.load_index("/nonexistent/index.qk"));
    EXPECT_FALSE(token.released);

    index.build(second.data(), 5);
    EXPECT_TRUE(token.released);
    EXPECT_TRUE(token.index_free_at_release);
}

TEST(IndexLocking, FloatBuildAndDestructionReleaseTheToken) {
    const std::vector<uint8_t> rows = byte_rows(6, 4);
    const std::vector<float> floats(rows.begin(), rows.end());
    ObservedToken by_float_build;
    bool released_by_destruction = false;
    {
        qk::KelvaroL2 index(small_config());
        index.build(rows.data(), 6, by_float_build.make(index, rows.data()));
        // The float build copies its rows, so the borrowed ones are let go.
        index.build_float32(floats.data(), 6);
        EXPECT_TRUE(by_float_build.released);
        EXPECT_TRUE(by_float_build.index_free_at_release);
        index.build(rows.data(), 6,
                    std::shared_ptr<const void>(rows.data(), [&](const void*) {
                        released_by_destruction = true;
                    }));
    }
    EXPECT_TRUE(released_by_destruction);
}

TEST(IndexLocking, RefusedBuildKeepsTheToken) {
    const std::vector<uint8_t> rows = byte_rows(6, 4);
    qk::KelvaroL2 index(small_config());
    ObservedToken token;
    index.build(rows.data(), 6, token.make(index, rows.data()));
    EXPECT_THROW(index.build(rows.data(), -1, nullptr), std::invalid_argument);
    EXPECT_FALSE(token.released);
    EXPECT_TRUE(index.holds_corpus());
}

TEST(IndexLocking, SearchesUnderOneReadingMatchTheSelfLockingOnes) {
    const std::vector<uint8_t> rows = byte_rows(300, 4);
    qk::KelvaroL2 index(small_config());
    index.build(rows.data(), 300);
    const std::vector<float> queries = {1, 2, 3, 4, 200, 10, 0, 90};
    const std::vector<int32_t> expected = index.search_batch(queries.data(), 2, 2);
    const std::vector<int32_t> first = index.search(queries.data()).indices;
    // Searches from several threads under their own Readings, one taken while
    // another is held.
    std::vector<std::thread> threads;
    std::vector<std::vector<int32_t>> answers(4), batches(4);
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            const qk::KelvaroL2::Reading reading(index);
            answers[t] = index.search(reading, queries.data()).indices;
            batches[t] = index.search_batch(reading, queries.data(), 2, 2);
        });
    for (std::thread& thread : threads) thread.join();
    for (int t = 0; t < 4; ++t) {
        EXPECT_EQ(answers[t], first);
        EXPECT_EQ(batches[t], expected);
    }
}

namespace {

// A poll that reports an interrupt once `after` calls were made.
struct InterruptAfter {
    int after;
    std::atomic<int> calls{0};
    static bool poll(void* context) {
        auto* self = static_cast<InterruptAfter*>(context);
        return ++self->calls > self->after;
    }
};

// Whether a Reading of index can be taken on another thread (given a few
// seconds, against a hang).
bool reading_enters(const qk::KelvaroL2& index) {
    std::future<void> reader =
        std::async(std::launch::async, [&index] { const qk::KelvaroL2::Reading reading(index); });
    return reader.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
}

}  // namespace

// A wait for the index's lock asks the poll and gives up with Interrupted,
// holding nothing: a writer that gave up no longer holds readers off.
TEST(IndexLocking, AWaitForTheLockStopsWhenThePollReports) {
    const std::vector<uint8_t> rows = byte_rows(6, 4);
    qk::KelvaroL2 index(small_config());
    index.build(rows.data(), 6);
    {
        const qk::KelvaroL2::Reading held(index);
        InterruptAfter poll{2};
        const qk::InterruptPollScope scope(&InterruptAfter::poll, &poll);
        EXPECT_THROW(qk::KelvaroL2::Writing writing(index), qk::Interrupted);
        EXPECT_GT(poll.calls.load(), 2);
        EXPECT_TRUE(reading_enters(index));
    }
    // A reader waiting behind a writer gives up the same way.
    std::promise<void> writing_held, let_go;
    std::future<void> writer = std::async(std::launch::async, [&] {
        qk::KelvaroL2::Writing writing(index);
        writing_held.set_value();
        let_go.get_future().wait();
    });
    writing_held.get_future().wait();
    {
        InterruptAfter poll{0};
        const qk::InterruptPollScope scope(&InterruptAfter::poll, &poll);
        EXPECT_THROW(qk::KelvaroL2::Reading reading(index), qk::Interrupted);
    }
    let_go.set_value();
    writer.get();
    // Neither wait left anything behind.
    EXPECT_TRUE(reading_enters(index));
    EXPECT_EQ(index.search(std::vector<float>{1, 2, 3, 4}.data()).indices.size(), 2u);
}
