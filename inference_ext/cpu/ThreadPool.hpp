// The CPU backend's worker threads: runs the work indices of one task in parallel.
#pragma once

#include <atomic>
#include <condition_variable>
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

    // A pool whose tasks run on `threads` threads in all: the caller and
    // threads - 1 workers (threads is clamped to 1..32).
    explicit ThreadPool(int threads);
    ~ThreadPool();
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    int numberThread() const { return mNumberThread; }

    // A task index for one runtime's use of the pool; -1 when none is free
    // (tasks given -1 run on the calling thread).
    int acquireWorkIndex();
    void releaseWorkIndex(int index);

    // Runs task.first(i) for i in 0 .. task.second - 1 and returns when all
    // have finished. With a count of 1, a negative task index or no workers the
    // indices run in order on the calling thread; otherwise the calling thread
    // runs index 0 itself and shares the rest with the workers. An exception
    // thrown by a work index is caught where it happens and rethrown here on
    // the calling thread once every index has finished.
    void enqueue(TASK task, int taskIndex);

private:
    void workerLoop(int worker);
    void runIndices(int first);

    int mNumberThread;
    std::vector<std::thread> mWorkers;
    std::mutex mMutex;
    std::condition_variable mWake;
    std::condition_variable mDone;
    bool mStop = false;
    uint64_t mGeneration = 0;
    const TASK* mTask = nullptr;
    std::atomic<int> mNext{0};
    int mActive = 0;  // workers inside the current task
    std::exception_ptr mError;
    std::vector<bool> mIndexUsed;
};

}  // namespace MNN
