// The CPU thread pool: one task at a time, work indices handed out through one atomic word.
#include "cpu/ThreadPool.hpp"

#include <chrono>

namespace MNN {

namespace {
// Between tasks a waiting thread polls this long before it sleeps: the ops of
// a session follow each other within microseconds, and a wake through the
// kernel costs tens of them. Polling yields the processor, so that on a busy
// machine the threads still working (ours or others') are not held up.
constexpr auto kSpin = std::chrono::microseconds(100);

// Polls done() for up to kSpin; true when it became true.
template <typename F>
bool spinUntil(F done) {
    const auto end = std::chrono::steady_clock::now() + kSpin;
    for (;;) {
        if (done()) return true;
        std::this_thread::yield();
        if (std::chrono::steady_clock::now() > end) return false;
    }
}

inline uint32_t generationOf(uint64_t state) { return static_cast<uint32_t>(state >> 32); }
// The next-index half of a closed task: above every count.
constexpr uint32_t kClosed = 0xffffffffu;
}  // namespace

ThreadPool::ThreadPool(int threads) : mNumberThread(threads) {
    try {
        mWorkers.reserve(mNumberThread > 1 ? mNumberThread - 1 : 0);
        for (int w = 1; w < mNumberThread; ++w) mWorkers.emplace_back(&ThreadPool::workerLoop, this);
    } catch (...) {
        // A worker that cannot be started fails the pool; those started end first.
        stop();
        throw;
    }
}

ThreadPool::~ThreadPool() { stop(); }

void ThreadPool::stop() {
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mStop = true;
    }
    mWake.notify_all();
    for (auto& t : mWorkers) t.join();
    mWorkers.clear();
}

// An index is taken by advancing the state word only while it still names the
// given generation, so a thread that looks late never takes an index of a
// newer task than the one it read the count of.
bool ThreadPool::takeIndex(uint32_t generation, int* index) {
    uint64_t state = mState.load();
    for (;;) {
        if (generationOf(state) != generation) return false;
        const uint32_t next = static_cast<uint32_t>(state);
        if (next >= static_cast<uint32_t>(mCount.load())) return false;
        if (mState.compare_exchange_weak(state, state + 1)) {
            *index = static_cast<int>(next);
            return true;
        }
    }
}

void ThreadPool::runOne(const TASK& task, int index) {
    const int count = task.second;  // the task ends (and may vanish) once the last index is counted
    try {
        task.first(index);
    } catch (...) {
        std::lock_guard<std::mutex> lock(mMutex);
        if (!mError) mError = std::current_exception();
    }
    if (mFinished.fetch_add(1) + 1 == count) {
        std::lock_guard<std::mutex> lock(mMutex);
        mDone.notify_one();
    }
}

void ThreadPool::runIndices(uint32_t generation) {
    int i = 0;
    // The task stays alive until its last index has finished.
    while (takeIndex(generation, &i)) runOne(*mTask.load(), i);
}

bool ThreadPool::awaitTask(uint32_t seen) {
    auto fresh = [&] { return mStop.load() || generationOf(mState.load()) != seen; };
    if (!spinUntil(fresh)) {
        std::unique_lock<std::mutex> lock(mMutex);
        ++mSleepers;
        mWake.wait(lock, fresh);
        --mSleepers;
    }
    return !mStop.load();
}

void ThreadPool::workerLoop() {
    uint32_t seen = 0;
    while (awaitTask(seen)) {
        seen = generationOf(mState.load());
        runIndices(seen);
    }
}

void ThreadPool::enqueue(TASK task) {
    if (task.second <= 0) return;
    if (task.second == 1 || mWorkers.empty()) {
        for (int i = 0; i < task.second; ++i) task.first(i);
        return;
    }
    // Close the last task first: a thread that read its generation before the
    // count below changes then finds no index to take.
    const uint32_t last = generationOf(mState.load());
    mState.store(static_cast<uint64_t>(last) << 32 | kClosed);
    mTask.store(&task);
    mCount.store(task.second);
    mFinished.store(0);
    mError = nullptr;
    // Publishing the new generation (next index 1) releases the fields above.
    const uint32_t generation = last + 1;
    mState.store(static_cast<uint64_t>(generation) << 32 | 1u);
    if (mSleepers.load() > 0) {
        std::lock_guard<std::mutex> lock(mMutex);
        mWake.notify_all();
    }
    // The calling thread runs index 0, helps with the rest, then waits for the indices others took.
    runOne(task, 0);
    runIndices(generation);
    auto finished = [&] { return mFinished.load() == task.second; };
    if (!spinUntil(finished)) {
        std::unique_lock<std::mutex> lock(mMutex);
        mDone.wait(lock, finished);
    }
    std::exception_ptr error;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        error = mError;
        mError = nullptr;
    }
    if (error) std::rethrow_exception(error);
}

}  // namespace MNN
