// The CPU thread pool: one task at a time, work indices handed out through an atomic counter.
#include "cpu/ThreadPool.hpp"

namespace MNN {

ThreadPool::ThreadPool(int threads) {
    mNumberThread = threads < 1 ? 1 : (threads > 32 ? 32 : threads);
    mIndexUsed.assign(1, false);
    for (int w = 1; w < mNumberThread; ++w) mWorkers.emplace_back(&ThreadPool::workerLoop, this, w);
}

ThreadPool::~ThreadPool() {
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mStop = true;
    }
    mWake.notify_all();
    for (auto& t : mWorkers) t.join();
}

int ThreadPool::acquireWorkIndex() {
    std::lock_guard<std::mutex> lock(mMutex);
    for (size_t i = 0; i < mIndexUsed.size(); ++i) {
        if (!mIndexUsed[i]) {
            mIndexUsed[i] = true;
            return static_cast<int>(i);
        }
    }
    return -1;
}

void ThreadPool::releaseWorkIndex(int index) {
    std::lock_guard<std::mutex> lock(mMutex);
    if (index >= 0 && static_cast<size_t>(index) < mIndexUsed.size()) mIndexUsed[index] = false;
}

void ThreadPool::runIndices(int first) {
    const TASK* task = mTask;
    for (int i = first; i < task->second; i = mNext.fetch_add(1)) {
        try {
            task->first(i);
        } catch (...) {
            std::lock_guard<std::mutex> lock(mMutex);
            if (!mError) mError = std::current_exception();
        }
    }
}

// A worker joins a task only while indices are left to take; one that wakes
// after they are all taken goes back to sleep without touching the task, so the
// caller never waits for a worker the machine has not scheduled yet.
void ThreadPool::workerLoop(int worker) {
    (void)worker;
    uint64_t seen = 0;
    std::unique_lock<std::mutex> lock(mMutex);
    for (;;) {
        mWake.wait(lock, [&] { return mStop || mGeneration != seen; });
        if (mStop) return;
        seen = mGeneration;
        if (mTask == nullptr || mNext.load() >= mTask->second) continue;
        ++mActive;
        lock.unlock();
        runIndices(mNext.fetch_add(1));
        lock.lock();
        if (--mActive == 0) mDone.notify_one();
    }
}

void ThreadPool::enqueue(TASK task, int taskIndex) {
    if (task.second <= 0) return;
    if (task.second == 1 || taskIndex < 0 || mWorkers.empty()) {
        for (int i = 0; i < task.second; ++i) task.first(i);
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mTask = &task;
        mNext.store(1);
        mActive = 0;
        mError = nullptr;
        ++mGeneration;
    }
    mWake.notify_all();
    // The calling thread takes index 0 and then helps with the rest. Once every
    // index is taken, only the workers that took one are waited for.
    runIndices(0);
    std::exception_ptr error;
    {
        std::unique_lock<std::mutex> lock(mMutex);
        mDone.wait(lock, [&] { return mActive == 0; });
        mTask = nullptr;
        error = mError;
        mError = nullptr;
    }
    if (error) std::rethrow_exception(error);
}

}  // namespace MNN
