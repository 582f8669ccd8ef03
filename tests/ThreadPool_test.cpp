// The CPU thread pool: every work index runs once, errors reach the caller, late workers see no stale task;
// units shared over its threads are each taken once.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "cpu/ThreadPool.hpp"

namespace {

TEST(ThreadPool, RunsEveryIndexOnceAndRethrowsOnTheCaller) {
    MNN::ThreadPool pool(4);
    std::vector<std::atomic<int>> hits(37);
    pool.enqueue({[&](int i) { hits[i]++; }, 37});
    for (auto& h : hits) EXPECT_EQ(h.load(), 1);
    EXPECT_THROW(pool.enqueue({[](int i) { if (i == 3) throw std::runtime_error("work index 3"); }, 8}),
                 std::runtime_error);
    // Still usable afterwards.
    for (auto& h : hits) h = 0;
    pool.enqueue({[&](int i) { hits[i]++; }, 37});
    for (auto& h : hits) EXPECT_EQ(h.load(), 1);
}

// A pool of one thread, and a task of one index, run in order on the calling thread.
TEST(ThreadPool, OneThreadOrOneIndexRunsOnTheCaller) {
    const std::thread::id caller = std::this_thread::get_id();
    for (int threads : {1, 4}) {
        MNN::ThreadPool pool(threads);
        const int count = threads == 1 ? 5 : 1;
        std::vector<int> order;
        bool elsewhere = false;
        pool.enqueue({[&](int i) {
                          order.push_back(i);
                          elsewhere = elsewhere || std::this_thread::get_id() != caller;
                      },
                      count});
        std::vector<int> want(static_cast<size_t>(count));
        for (int i = 0; i < count; ++i) want[static_cast<size_t>(i)] = i;
        EXPECT_EQ(order, want) << threads;
        EXPECT_FALSE(elsewhere) << threads;
    }
}

// Back-to-back tasks far shorter than a worker's wake-up: a worker that wakes
// late must not run an index of a task that has already returned.
TEST(ThreadPool, BackToBackShortTasksRunEachIndexOnce) {
    MNN::ThreadPool pool(4);
    for (int round = 0; round < 2000; ++round) {
        const int count = 2 + round % 7;
        std::vector<std::atomic<int>> hits(count);
        pool.enqueue({[&](int i) { hits[i]++; }, count});
        for (int i = 0; i < count; ++i) ASSERT_EQ(hits[i].load(), 1) << "round " << round << " index " << i;
    }
}

// shareUnits covers every unit once, in turns of `take` (the last one shorter), each on
// a slot below the count asked for.
TEST(ThreadPool, SharedUnitsAreEachTakenOnceOnTheirSlots) {
    MNN::ThreadPool pool(4);
    const auto parallel = MNN::onPool(&pool);
    const struct {
        int slots;
        int64_t units, take;
    } cases[] = {{4, 37, 3}, {4, 0, 5}, {1, 10, 4}, {3, 5, 10}, {4, 64, 1}};
    for (const auto& c : cases) {
        std::vector<std::atomic<int>> hits(static_cast<size_t>(c.units));
        std::atomic<bool> bad{false};
        MNN::shareUnits(parallel, c.slots, c.units, c.take, [&](int64_t b, int64_t e, int slot) {
            if (slot < 0 || slot >= c.slots || b % c.take != 0 || e - b > c.take || (e - b < c.take && e != c.units))
                bad = true;
            for (int64_t u = b; u < e; ++u) hits[static_cast<size_t>(u)]++;
        });
        EXPECT_FALSE(bad) << c.units << " units in turns of " << c.take;
        for (auto& h : hits) EXPECT_EQ(h.load(), 1) << c.units << " units in turns of " << c.take;
    }
}

}  // namespace
