// The CPU backend's worker threads: runs the work indices of one task in parallel.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace MNN {

class ThreadPool {
public:
    // A function of the work index and the number of work indices.
    typedef std::pair<std::function<void(int)>, int> TASK;

    // A pool whose tasks run on `threads` threads in all (at least 1): the
    // caller and threads - 1 workers. The CPU runtime decides the count. A worker
    // that cannot be started throws std::system_error once the others have ended.
    explicit ThreadPool(int threads);
    ~ThreadPool();
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    int numberThread() const { return mNumberThread; }

    // Runs task.first(i) for i in 0 .. task.second - 1 and returns when all
    // have finished. With a count of 1 or no workers the indices run in order
    // on the calling thread; otherwise the calling thread
    // runs index 0 itself and shares the rest with the workers. An exception
    // thrown by a work index is caught where it happens and rethrown here on
    // the calling thread once every index has finished. One task at a time.
    void enqueue(TASK task);

private:
    // Ends and joins the workers.
    void stop();
    void workerLoop();
    // Waits until a task newer than `seen` is published (or the pool stops);
    // false when stopping.
    bool awaitTask(uint32_t seen);
    // Takes and runs indices of the task of generation `generation` while any are left.
    void runIndices(uint32_t generation);
    // Runs one index and counts it finished.
    void runOne(const TASK& task, int index);
    // Takes the next index of that generation's task; false when none is left.
    bool takeIndex(uint32_t generation, int* index);

    int mNumberThread;
    std::vector<std::thread> mWorkers;
    // The current task: generation in the high 32 bits, next index in the low.
    std::atomic<uint64_t> mState{0};
    std::atomic<const TASK*> mTask{nullptr};
    std::atomic<int> mCount{0};
    // Indices of the current task that have finished.
    std::atomic<int> mFinished{0};
    std::atomic<int> mSleepers{0};
    std::atomic<bool> mStop{false};
    std::mutex mMutex;
    std::condition_variable mWake;
    std::condition_variable mDone;
    std::exception_ptr mError;
};

// The pool as a parallel loop: onPool(pool)(slots, body) runs body(slot) for every slot
// in 0 .. slots - 1 and returns when all have finished.
inline auto onPool(ThreadPool* pool) {
    return [pool](int slots, const std::function<void(int)>& body) { pool->enqueue(ThreadPool::TASK(body, slots)); };
}

// Hands the units [0, units) to `slots` runs of a parallel loop, `take` units at a
// time from one counter, so that a thread held up by the machine leaves its share to
// the others: fn(begin, end, slot) with slot in 0 .. slots - 1 (one run's own slot, for
// memory of its own). parallel(slots, body) runs body(slot) for every slot and returns
// when all have finished. Every op that splits work over the threads goes through this.
template <class Parallel, class Fn>
void shareUnits(const Parallel& parallel, int slots, int64_t units, int64_t take, const Fn& fn) {
    std::atomic<int64_t> next{0};
    parallel(slots, [&](int slot) {
        for (int64_t u; (u = next.fetch_add(take)) < units;) fn(u, u + take < units ? u + take : units, slot);
    });
}

}  // namespace MNN
