// The CPU runtime and backend: op creators, planned host memory and host copies.
#include "cpu/CPUBackend.hpp"

#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <map>
#include <new>
#include <thread>
#include <vector>

#include "cpu/CPUParallel.hpp"

namespace MNN {

namespace {
// A function-local static is built on first call, so registrations find the map ready regardless
// of the order in which translation units initialize.
std::map<int, CPUBackend::Creator*>& creatorRegistry() {
    static std::map<int, CPUBackend::Creator*> registry;
    return registry;
}

// Ties a tensor to its planned block; destroying it closes the block's lifetime so later buffers
// can reuse the space.
class PlannedMem : public MemObj {
public:
    // A buffer that is never released keeps its memory to itself.
    PlannedMem(CPUArena* allocator, int id, bool reusable)
        : mAllocator(allocator), mId(id), mReusable(reusable), mEpoch(allocator->epoch()) {}
    ~PlannedMem() override {
        // The epoch check skips blocks from a plan that onClearBuffer has since reset, whose id
        // could now name a block of the new plan.
        if (mReusable && mAllocator->epoch() == mEpoch) mAllocator->close(mId);
    }

private:
    CPUArena* mAllocator;
    int mId;
    bool mReusable;
    uint64_t mEpoch;
};

// Owns the aligned_alloc buffer of a STATIC tensor and frees it with the tensor's memory.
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
    int threads = info.numThread;
    if (info.type != MNN_FORWARD_CPU) {
        const int host = static_cast<int>(std::thread::hardware_concurrency());
        threads = info.cpuThread > 0 ? info.cpuThread : host;
    }
    // A request of 0 threads gives 1; one above kMaxThreadNumber gives kMaxThreadNumber.
    mThreadNumber = std::min(std::max(threads, 1), kMaxThreadNumber);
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

CPUBackend::CPUBackend(const CPURuntime* runtime) : Backend(MNN_FORWARD_CPU), mRuntime(runtime) {}

CPUBackend::~CPUBackend() = default;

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
        // STATIC memory bypasses the arena. aligned_alloc needs a size that is a multiple of the
        // alignment, which alignedSize gives; even zero bytes get 64.
        void* p = std::aligned_alloc(CPUArena::kAlign, static_cast<size_t>(CPUArena::alignedSize(bytes)));
        if (p == nullptr) return nullptr;
        // Only the requested bytes are zeroed, not the rounding tail.
        std::memset(p, 0, static_cast<size_t>(bytes));
        t->buffer().host = static_cast<uint8_t*>(p);
        return new StaticMem(p);
    }
    // Other storage only opens a block here. The host pointer stays null until onResizeEnd places
    // the plan and points the tensor into the arena.
    const int id = mArena.open(t, bytes);
    t->buffer().host = nullptr;
    // DYNAMIC_SEPERATE blocks are never closed, so no other buffer shares their bytes.
    return new PlannedMem(&mArena, id, storageType != DYNAMIC_SEPERATE);
}

// Each resize starts a new plan: the old arena is unmapped and the epoch advances.
void CPUBackend::onResizeBegin() { onClearBuffer(); }

ErrorCode CPUBackend::onResizeEnd() { return mArena.place() ? NO_ERROR : OUT_OF_MEMORY; }

bool CPUBackend::onClearBuffer() {
    mArena.reset();
    return true;
}

bool CPUBackend::onCopyBuffer(const Tensor* srcTensor, const Tensor* dstTensor) const {
    // Only host-addressable tensors: this backend's and plain host tensors.
    auto hostSide = [this](const Tensor* t) {
        Backend* b = TensorUtils::getDescribe(t)->backend;
        // Another backend qualifies only when its memory is host memory.
        return b == nullptr || b == this || b->hostMemory();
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
        // The serial copy allocates nothing for the pool and runs entirely on this thread.
        return TensorUtils::copyHostData(source, dest);
    }
}

void registerCPURuntimeCreator() {
    // Static, so the pointer handed over stays valid for the whole program.
    static CPURuntimeCreator creator;
    MNNInsertExtraRuntimeCreator(MNN_FORWARD_CPU, &creator);
}

}  // namespace MNN
