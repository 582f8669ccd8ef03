// The CPU runtime and backend: op creators, planned host memory and host copies.
#include "cpu/CPUBackend.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>

#include <sys/mman.h>

namespace MNN {

namespace {
constexpr int64_t kAlign = 64;

int64_t alignUp(int64_t v) { return (v + kAlign - 1) / kAlign * kAlign; }

constexpr int64_t kHugePage = 2 << 20;

// The planned arena: whole huge pages where the kernel grants them, touched
// once here, by every thread of the pool in turn, so that the first run pays
// neither a page fault per page nor the first wake of the workers.
uint8_t* mapArena(int64_t bytes, ThreadPool* pool, int threads, int taskIndex) {
    const size_t size = static_cast<size_t>((bytes + kHugePage - 1) / kHugePage * kHugePage);
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    madvise(p, size, MADV_HUGEPAGE);
    uint8_t* base = static_cast<uint8_t*>(p);
    const int64_t pages = static_cast<int64_t>(size / kHugePage);
    const int pieces = static_cast<int>(pages < threads * 4 ? pages : threads * 4);
    auto touch = [base, pages, pieces](int t) {
        const size_t end = static_cast<size_t>(pages * (t + 1) / pieces) * kHugePage;
        for (size_t off = static_cast<size_t>(pages * t / pieces) * kHugePage; off < end; off += 4096) base[off] = 0;
    };
    try {  // handing a task to the pool copies it to the heap
        if (pool != nullptr) {
            pool->enqueue(ThreadPool::TASK(touch, pieces), taskIndex);
            return base;
        }
    } catch (const std::bad_alloc&) {
    }
    for (int t = 0; t < pieces; ++t) touch(t);
    return base;
}

void unmapArena(uint8_t* p, int64_t bytes) {
    if (p == nullptr) return;
    munmap(p, static_cast<size_t>((bytes + kHugePage - 1) / kHugePage * kHugePage));
}

std::map<int, CPUBackend::Creator*>& creatorRegistry() {
    static std::map<int, CPUBackend::Creator*> registry;
    return registry;
}
}  // namespace

// Plans offsets in one arena: best fit among the freed blocks, else at the
// top; freed blocks merge with their neighbours.
class CPUBackend::DynamicAllocator {
public:
    int64_t alloc(int64_t bytes) {
        bytes = alignUp(bytes > 0 ? bytes : 1);
        auto best = mFree.end();
        for (auto it = mFree.begin(); it != mFree.end(); ++it) {
            if (it->second >= bytes && (best == mFree.end() || it->second < best->second)) best = it;
        }
        if (best != mFree.end()) {
            const int64_t off = best->first;
            const int64_t rest = best->second - bytes;
            mFree.erase(best);
            if (rest > 0) mFree[off + bytes] = rest;
            return off;
        }
        // Grow the top, reusing a free block that ends there.
        int64_t off = mTop;
        if (!mFree.empty()) {
            auto last = std::prev(mFree.end());
            if (last->first + last->second == mTop) {
                off = last->first;
                mFree.erase(last);
            }
        }
        mTop = off + bytes;
        if (mTop > mPeak) mPeak = mTop;
        return off;
    }
    void free(int64_t off, int64_t bytes) {
        bytes = alignUp(bytes > 0 ? bytes : 1);
        auto it = mFree.emplace(off, bytes).first;
        auto next = std::next(it);
        if (next != mFree.end() && it->first + it->second == next->first) {
            it->second += next->second;
            mFree.erase(next);
        }
        if (it != mFree.begin()) {
            auto prev = std::prev(it);
            if (prev->first + prev->second == it->first) {
                prev->second += it->second;
                mFree.erase(it);
                it = prev;
            }
        }
        if (it->first + it->second == mTop) {
            mTop = it->first;
            mFree.erase(it);
        }
    }
    void reset() {
        mFree.clear();
        mTop = 0;
        mPeak = 0;
        ++mEpoch;
    }
    int64_t peak() const { return mPeak; }
    uint64_t epoch() const { return mEpoch; }

    // Tensors planned since the last reset and their offsets.
    std::vector<std::pair<Tensor*, int64_t>> planned;

private:
    std::map<int64_t, int64_t> mFree;
    int64_t mTop = 0;
    int64_t mPeak = 0;
    uint64_t mEpoch = 0;
};

namespace {
class PlannedMem : public MemObj {
public:
    PlannedMem(CPUBackend::DynamicAllocator* allocator, int64_t off, int64_t bytes, bool reusable)
        : mAllocator(allocator), mOff(off), mBytes(bytes), mReusable(reusable), mEpoch(allocator->epoch()) {}
    ~PlannedMem() override {
        if (mReusable && mAllocator->epoch() == mEpoch) mAllocator->free(mOff, mBytes);
    }

private:
    CPUBackend::DynamicAllocator* mAllocator;
    int64_t mOff;
    int64_t mBytes;
    bool mReusable;
    uint64_t mEpoch;
};

class StaticMem : public MemObj {
public:
    explicit StaticMem(void* p) : mPtr(p) {}
    ~StaticMem() override { std::free(mPtr); }

private:
    void* mPtr;
};

class CPURuntimeCreator : public RuntimeCreator {
public:
    Runtime* onCreate(const Backend::Info& info) const override { return new CPURuntime(info); }
};
}  // namespace

CPURuntime::CPURuntime(const Backend::Info& info) {
    int threads = info.type == MNN_FORWARD_CPU ? info.numThread : 1;
    mThreadNumber = threads < 1 ? 1 : (threads > 32 ? 32 : threads);
    mThreadPool.reset(new ThreadPool(mThreadNumber));
    mTaskIndex = mThreadPool->acquireWorkIndex();
    if (info.user != nullptr) mPrecision = info.user->precision;
}

CPURuntime::~CPURuntime() {
    if (mThreadPool) mThreadPool->releaseWorkIndex(mTaskIndex);
}

Backend* CPURuntime::onCreate(const BackendConfig* config) const {
    return new CPUBackend(this, config != nullptr ? config->precision : mPrecision);
}

bool CPUBackend::addCreator(OpType type, Creator* creator) {
    auto& registry = creatorRegistry();
    if (registry.count(static_cast<int>(type)) != 0) {
        std::printf("Error: %d type has be added\n", static_cast<int>(type));
        return false;
    }
    registry[static_cast<int>(type)] = creator;
    return true;
}

const CPUBackend::Creator* CPUBackend::getCreator(OpType type) {
    auto& registry = creatorRegistry();
    auto it = registry.find(static_cast<int>(type));
    return it == registry.end() ? nullptr : it->second;
}

CPUBackend::CPUBackend(const CPURuntime* runtime, BackendConfig::PrecisionMode precision)
    : Backend(MNN_FORWARD_CPU), mRuntime(runtime), mDynamic(new DynamicAllocator) {
    (void)precision;
}

CPUBackend::~CPUBackend() {
    mDynamic->reset();
    unmapArena(mArena, mArenaBytes);
}

Execution* CPUBackend::onCreate(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
                                const MNN::Op* op) {
    const Creator* creator = getCreator(op->type());
    if (creator == nullptr) return nullptr;
    return creator->onCreate(inputs, outputs, op, this);
}

MemObj* CPUBackend::onAcquire(const Tensor* tensor, StorageType storageType) {
    const int64_t bytes = TensorUtils::getRawElements(tensor) * tensor->getType().bytes();
    if (bytes < 0) return nullptr;
    Tensor* t = const_cast<Tensor*>(tensor);
    if (storageType == STATIC) {
        void* p = std::aligned_alloc(kAlign, static_cast<size_t>(alignUp(bytes > 0 ? bytes : 1)));
        if (p == nullptr) return nullptr;
        std::memset(p, 0, static_cast<size_t>(bytes));
        t->buffer().host = static_cast<uint8_t*>(p);
        return new StaticMem(p);
    }
    const int64_t off = mDynamic->alloc(bytes);
    mDynamic->planned.emplace_back(t, off);
    t->buffer().host = nullptr;
    return new PlannedMem(mDynamic.get(), off, bytes, storageType != DYNAMIC_SEPERATE);
}

void CPUBackend::onResizeBegin() { onClearBuffer(); }

ErrorCode CPUBackend::onResizeEnd() {
    unmapArena(mArena, mArenaBytes);
    mArena = nullptr;
    mArenaBytes = mDynamic->peak();
    if (mArenaBytes > 0) {
        mArena = mapArena(mArenaBytes, threadPool(), threadNumber(), taskIndex());
        if (mArena == nullptr) {
            mArenaBytes = 0;
            return OUT_OF_MEMORY;
        }
    }
    for (auto& p : mDynamic->planned) p.first->buffer().host = mArena + p.second;
    return NO_ERROR;
}

bool CPUBackend::onClearBuffer() {
    mDynamic->reset();
    mDynamic->planned.clear();
    unmapArena(mArena, mArenaBytes);
    mArena = nullptr;
    mArenaBytes = 0;
    return true;
}

bool CPUBackend::onCopyBuffer(const Tensor* srcTensor, const Tensor* dstTensor) const {
    // Only host-addressable tensors: this backend's and plain host tensors.
    auto hostSide = [this](const Tensor* t) {
        Backend* b = TensorUtils::getDescribe(t)->backend;
        return b == nullptr || b == this || b->type() == MNN_FORWARD_CPU;
    };
    if (!hostSide(srcTensor) || !hostSide(dstTensor)) return false;
    return TensorUtils::copyHostData(srcTensor, const_cast<Tensor*>(dstTensor));
}

void registerCPURuntimeCreator() {
    static CPURuntimeCreator creator;
    MNNInsertExtraRuntimeCreator(MNN_FORWARD_CPU, &creator);
}

}  // namespace MNN
