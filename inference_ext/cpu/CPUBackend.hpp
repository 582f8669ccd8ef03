// The CPU runtime and backend: planned host memory, the op creator registry and the thread pool.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include <MNN/Interpreter.hpp>

#include "core/Backend.hpp"
#include "cpu/CPUArena.hpp"
#include "cpu/ThreadPool.hpp"

namespace MNN {

class CPURuntime : public Runtime {
public:
    // Decides the thread count, the one place the library does: for a CPU session the
    // schedule's numThread; for the CPU side of another type's session its cpuThread,
    // or when that is 0 (or less) the host's hardware threads; either bounded to
    // 1..kMaxThreadNumber.
    explicit CPURuntime(const Backend::Info& info);
    Backend* onCreate(const BackendConfig* config = nullptr) const override;

    int threadNumber() const override { return mThreadNumber; }
    ThreadPool* threadPool() const { return mThreadPool.get(); }

private:
    int mThreadNumber;
    std::unique_ptr<ThreadPool> mThreadPool;
};

class CPUBackend : public Backend {
public:
    class Creator {
    public:
        virtual ~Creator() = default;
        // An execution for the op on the backend, or null when the op's
        // parameters or tensors are outside what the execution supports.
        virtual Execution* onCreate(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
                                    const MNN::Op* op, Backend* backend) const = 0;
    };
    // Registers the creator of an op type; a second creator for a taken type
    // prints "Error: %d type has be added\n" and the first one stays.
    static bool addCreator(OpType type, Creator* creator);
    // The registered creator, or null.
    static const Creator* getCreator(OpType type);

    explicit CPUBackend(const CPURuntime* runtime);
    ~CPUBackend() override;

    Execution* onCreate(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
                        const MNN::Op* op) override;
    // Every tensor planar, in host memory.
    MNN_DATA_FORMAT tensorFormat(MNN_DATA_FORMAT) const override { return MNN_DATA_FORMAT_NCHW; }
    bool hostMemory() const override { return true; }
    void onResizeBegin() override;
    ErrorCode onResizeEnd() override;
    bool onClearBuffer() override;
    bool onCopyBuffer(const Tensor* srcTensor, const Tensor* dstTensor) const override;
    // TensorUtils::copyHostData split over the backend's threads.
    bool copyHost(const Tensor* source, Tensor* dest) const;

    int threadNumber() const override { return mRuntime->threadNumber(); }
    ThreadPool* threadPool() const { return mRuntime->threadPool(); }
    const CPURuntime* runtime() const { return mRuntime; }

    int64_t plannedBytes() const override { return mArena.bytes(); }
    int64_t liveBytesBound() const override { return mArena.liveBound(); }

protected:
    MemObj* onAcquire(const Tensor* tensor, StorageType storageType) override;

private:
    const CPURuntime* mRuntime;
    CPUArena mArena;
};

// Registers the CPU runtime creator, and every CPU op creator from the one list of
// them (cpu/CPUOPRegister.cpp); both called once by the library's one-time registration.
void registerCPURuntimeCreator();
void registerCPUOps();

}  // namespace MNN

// Defines the registrar function of a CPU creator: ___<Creator>__<OpType>__().
#define REGISTER_CPU_OP_CREATOR(name, opType)                                      \
    void ___##name##__##opType##__() {                                             \
        static name _temp;                                                         \
        MNN::CPUBackend::addCreator(static_cast<MNN::OpType>(opType), &_temp);     \
    }
