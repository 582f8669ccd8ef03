// Backends (memory and executions for one device), their runtimes, and runtime registration.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include <MNN/ErrorCode.hpp>
#include <MNN/MNNForwardType.h>
#include <MNN/Tensor.hpp>

#include "core/Execution.hpp"
#include "core/TensorUtils.hpp"

namespace MNN {

class Backend {
public:
    // What a session asks of a runtime: the schedule's fields as the caller gave them.
    struct Info {
        // The forward type of the session the runtime serves (a CPU runtime may serve
        // another type's session, as its backup or in its place).
        MNNForwardType type = MNN_FORWARD_CPU;
        // CPU session: threads; GPU: mode bits (shared field, as in ScheduleConfig).
        union {
            int numThread = 1;
            int mode;
        };
        // Threads of the CPU side of another type's session; 0: the host's.
        int cpuThread = 0;
        const BackendConfig* user = nullptr;
    };

    // Lifetime of a buffer: STATIC lives until released and is never shared;
    // DYNAMIC is planned, and its memory is reused once released;
    // DYNAMIC_SEPERATE is planned but never shares its memory;
    // DYNAMIC_IN_EXECUTION is scratch acquired and released within one
    // execution's onResize.
    enum StorageType { STATIC = 0, DYNAMIC = 1, DYNAMIC_SEPERATE = 2, DYNAMIC_IN_EXECUTION = 3 };

    explicit Backend(MNNForwardType type) : mType(type) {}
    virtual ~Backend() = default;
    Backend(const Backend&) = delete;
    Backend& operator=(const Backend&) = delete;

    MNNForwardType type() const { return mType; }

    // The layout the backend keeps a tensor in whose model layout is `modelFormat`:
    // by default the model's (the CPU keeps every tensor planar).
    virtual MNN_DATA_FORMAT tensorFormat(MNN_DATA_FORMAT modelFormat) const { return modelFormat; }
    // True when the backend's tensors lie in host memory, where another such backend
    // that wants the same layout reads them, and reads host data, without a copy.
    virtual bool hostMemory() const { return false; }

    // An execution for the op, or null when the backend does not run it.
    virtual Execution* onCreate(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
                                const MNN::Op* op) = 0;

    // Bracket the planning of a session: buffers acquired in between may only
    // receive their final address in onResizeEnd.
    virtual void onResizeBegin() {}
    virtual ErrorCode onResizeEnd() { return NO_ERROR; }
    virtual void onExecuteBegin() const {}
    virtual void onExecuteEnd() const {}

    // Gives the tensor memory through onAcquire; false (and the tensor left
    // without memory) when the backend refuses.
    bool onAcquireBuffer(const Tensor* tensor, StorageType storageType);
    // Gives the tensor's memory back to the backend.
    bool onReleaseBuffer(const Tensor* tensor, StorageType storageType);
    // Frees everything planned so far (before a new plan).
    virtual bool onClearBuffer() { return true; }

    // After onResizeEnd: bytes of the host memory planned for the session, and
    // the most bytes of planned buffers alive at one time (the least any
    // placement needs). 0 for a backend whose memory lies on a device.
    virtual int64_t plannedBytes() const { return 0; }
    virtual int64_t liveBytesBound() const { return 0; }
    // Host threads the backend's executions run on; 0 for a device backend.
    virtual int threadNumber() const { return 0; }

    // Copies between two tensors of one logical shape, at least one of them
    // this backend's, converting layouts; false when it cannot.
    virtual bool onCopyBuffer(const Tensor* srcTensor, const Tensor* dstTensor) const = 0;
    // Waits for the work touching the tensor; 0 on success.
    virtual int onSync(Tensor::MapType mtype, bool toCpu, const Tensor* dstTensor) {
        (void)mtype;
        (void)toCpu;
        (void)dstTensor;
        return 0;
    }

protected:
    // The memory for a tensor, or null when refused.
    virtual MemObj* onAcquire(const Tensor* tensor, StorageType storageType) = 0;

private:
    const MNNForwardType mType;
};

// One device's shared state (threads, queues, tuning data) from which
// sessions create their backends.
class Runtime {
public:
    virtual ~Runtime() = default;
    // A backend for one session, or null when the device cannot serve it.
    virtual Backend* onCreate(const BackendConfig* config = nullptr) const = 0;
    // Host threads of the runtime's backends; 0 for a device runtime.
    virtual int threadNumber() const { return 0; }
    // Tuning cache: the content of the cache file; false when rejected.
    virtual bool onSetCache(const void* buffer, size_t size) {
        (void)buffer;
        (void)size;
        return false;
    }
    // The tuning data to write back (null, 0 when there is none).
    virtual std::pair<const void*, size_t> onGetCache() { return {nullptr, 0}; }
};

class RuntimeCreator {
public:
    virtual ~RuntimeCreator() = default;
    // A runtime for the request, or null when the device is unusable.
    virtual Runtime* onCreate(const Backend::Info& info) const = 0;
};

// The creator registered for a forward type, or null. The first call also runs
// the library's one-time registration, registerBackends.
const RuntimeCreator* MNNGetExtraRuntimeCreator(MNNForwardType type);
// Registers a creator; false when the type already has one (the first stays).
bool MNNInsertExtraRuntimeCreator(MNNForwardType type, const RuntimeCreator* creator);

// Registers every backend's runtime creator and ops, and the geometry
// computers. Defined beside the backends (Registration.cpp), so that core
// names none of them.
void registerBackends();

}  // namespace MNN
