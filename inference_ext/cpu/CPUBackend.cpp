// The CPU runtime and backend: op creators, planned host memory and host copies.
#include "cpu/CPUBackend.hpp"

#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <map>
#include <vector>
#include <new>

#include <sys/mman.h>

#include "cpu/CPUParallel.hpp"
#include "cpu/HugePageAllocator.hpp"

namespace MNN {

namespace {
constexpr int64_t kAlign = 64;

int64_t alignUp(int64_t v) { return (v + kAlign - 1) / kAlign * kAlign; }

// The planned arena: address space only, in whole huge pages where the kernel
// grants them. Pages are neither zeroed nor touched here: each gets its memory
// when an op first writes it, on the thread that writes it, so planning costs
// nothing and a run never holds more than the buffers it has used.
uint8_t* mapArena(int64_t bytes) {
    const size_t size = roundToHugePages(static_cast<size_t>(bytes));
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    madvise(p, size, MADV_HUGEPAGE);
    return static_cast<uint8_t*>(p);
}

void unmapArena(uint8_t* p, int64_t bytes) {
    if (p == nullptr) return;
    munmap(p, roundToHugePages(static_cast<size_t>(bytes)));
}

std::map<int, CPUBackend::Creator*>& creatorRegistry() {
    static std::map<int, CPUBackend::Creator*> registry;
    return registry;
}
}  // namespace

// Plans offsets in one arena from the lifetimes of its buffers. Planning opens
// (acquires) and closes (releases) buffers in the order the session uses them;
// place() then lays the largest out first, each at the lowest offset clear of
// the buffers already placed whose lifetimes overlap its own.
class CPUBackend::DynamicAllocator {
public:
    static constexpr int64_t kOpen = INT64_MAX;

    // Opens a buffer now; its lifetime lasts until close(id).
    int open(Tensor* tensor, int64_t bytes) {
        mBlocks.push_back({tensor, alignUp(bytes > 0 ? bytes : 1), mClock++, kOpen, 0});
        return static_cast<int>(mBlocks.size()) - 1;
    }
    void close(int id) { mBlocks[static_cast<size_t>(id)].close = mClock++; }

    // Assigns every buffer its offset; returns the arena's size. Each of a few
    // orders (largest first, earliest first, last to close first) lays the
    // buffers out in turn at the lowest offset clear of those placed before
    // whose lifetimes overlap; the smallest layout is kept.
    int64_t place() {
        using Before = bool (*)(const Block&, const Block&);
        const Before orders[] = {
            [](const Block& x, const Block& y) { return x.bytes != y.bytes ? x.bytes > y.bytes : x.open < y.open; },
            [](const Block& x, const Block& y) { return x.open < y.open; },
            [](const Block& x, const Block& y) { return x.close > y.close; },
        };
        int64_t best = -1;
        std::vector<int64_t> offsets, bestOffsets;
        for (Before before : orders) {
            const int64_t top = layOut(before, &offsets);
            if (best < 0 || top < best) best = top, bestOffsets.swap(offsets);
        }
        for (size_t i = 0; i < mBlocks.size(); ++i) mBlocks[i].offset = bestOffsets[i];
        return best < 0 ? 0 : best;
    }

    // The most bytes open at one time.
    int64_t liveBound() const {
        std::vector<std::pair<int64_t, int64_t>> events;
        for (const Block& b : mBlocks) {
            events.emplace_back(b.open, b.bytes);
            if (b.close != kOpen) events.emplace_back(b.close, -b.bytes);
        }
        std::sort(events.begin(), events.end());
        int64_t live = 0, most = 0;
        for (auto& e : events) {
            live += e.second;
            most = std::max(most, live);
        }
        return most;
    }

    // Points every planned tensor into the arena.
    void assign(uint8_t* arena) const {
        for (const Block& b : mBlocks) b.tensor->buffer().host = arena + b.offset;
    }

    void reset() {
        mBlocks.clear();
        mClock = 0;
        ++mEpoch;
    }
    uint64_t epoch() const { return mEpoch; }

private:
    struct Block {
        Tensor* tensor;
        int64_t bytes;
        int64_t open;
        int64_t close;
        int64_t offset;
    };

    // Offsets of the buffers placed in the order `before` gives; returns the size they span.
    int64_t layOut(bool (*before)(const Block&, const Block&), std::vector<int64_t>* offsets) const {
        std::vector<size_t> order(mBlocks.size());
        for (size_t i = 0; i < order.size(); ++i) order[i] = i;
        std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return before(mBlocks[a], mBlocks[b]); });
        offsets->assign(mBlocks.size(), 0);
        int64_t top = 0;
        std::vector<size_t> placed;
        std::vector<std::pair<int64_t, int64_t>> busy;
        for (size_t i : order) {
            const Block& b = mBlocks[i];
            busy.clear();
            for (size_t j : placed) {
                const Block& p = mBlocks[j];
                if (p.open < b.close && b.open < p.close) busy.emplace_back((*offsets)[j], (*offsets)[j] + p.bytes);
            }
            std::sort(busy.begin(), busy.end());
            int64_t off = 0;
            for (auto& r : busy) {
                if (r.first - off >= b.bytes) break;
                off = std::max(off, r.second);
            }
            (*offsets)[i] = off;
            top = std::max(top, off + b.bytes);
            placed.push_back(i);
        }
        return top;
    }
    std::vector<Block> mBlocks;
    int64_t mClock = 0;
    uint64_t mEpoch = 0;
};

namespace {
class PlannedMem : public MemObj {
public:
    // A buffer that is never released keeps its memory to itself.
    PlannedMem(CPUBackend::DynamicAllocator* allocator, int id, bool reusable)
        : mAllocator(allocator), mId(id), mReusable(reusable), mEpoch(allocator->epoch()) {}
    ~PlannedMem() override {
        if (mReusable && mAllocator->epoch() == mEpoch) mAllocator->close(mId);
    }

private:
    CPUBackend::DynamicAllocator* mAllocator;
    int mId;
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
    const int threads = info.type == MNN_FORWARD_CPU ? info.numThread : 1;
    mThreadNumber = std::min(std::max(threads, 1), kMaxThreads);
    mThreadPool.reset(new ThreadPool(mThreadNumber));
}

Backend* CPURuntime::onCreate(const BackendConfig* config) const {
    (void)config;  // every CPU backend computes in float32
    return new CPUBackend(this);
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

CPUBackend::CPUBackend(const CPURuntime* runtime)
    : Backend(MNN_FORWARD_CPU), mRuntime(runtime), mDynamic(new DynamicAllocator) {}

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
    const int id = mDynamic->open(t, bytes);
    t->buffer().host = nullptr;
    return new PlannedMem(mDynamic.get(), id, storageType != DYNAMIC_SEPERATE);
}

void CPUBackend::onResizeBegin() { onClearBuffer(); }

ErrorCode CPUBackend::onResizeEnd() {
    unmapArena(mArena, mArenaBytes);
    mArena = nullptr;
    mArenaBytes = mDynamic->place();
    mLiveBound = mDynamic->liveBound();
    if (mArenaBytes > 0) {
        mArena = mapArena(mArenaBytes);
        if (mArena == nullptr) {
            mArenaBytes = 0;
            return OUT_OF_MEMORY;
        }
    }
    mDynamic->assign(mArena);
    return NO_ERROR;
}

bool CPUBackend::onClearBuffer() {
    mDynamic->reset();
    unmapArena(mArena, mArenaBytes);
    mArena = nullptr;
    mArenaBytes = 0;
    mLiveBound = 0;
    return true;
}

bool CPUBackend::onCopyBuffer(const Tensor* srcTensor, const Tensor* dstTensor) const {
    // Only host-addressable tensors: this backend's and plain host tensors.
    auto hostSide = [this](const Tensor* t) {
        Backend* b = TensorUtils::getDescribe(t)->backend;
        return b == nullptr || b == this || b->type() == MNN_FORWARD_CPU;
    };
    if (!hostSide(srcTensor) || !hostSide(dstTensor)) return false;
    return copyHost(srcTensor, const_cast<Tensor*>(dstTensor));
}

bool CPUBackend::copyHost(const Tensor* source, Tensor* dest) const {
    const TensorUtils::RangeSplitter split = [this](int64_t n, int64_t grain,
                                                    const std::function<void(int64_t, int64_t)>& fn) {
        parallelFor(this, n, grain, fn);
    };
    try {  // handing work to the pool copies it to the heap
        return TensorUtils::copyHostData(source, dest, &split);
    } catch (const std::bad_alloc&) {
        return TensorUtils::copyHostData(source, dest);
    }
}

void registerCPURuntimeCreator() {
    static CPURuntimeCreator creator;
    MNNInsertExtraRuntimeCreator(MNN_FORWARD_CPU, &creator);
}

}  // namespace MNN
