// The OpenCL buffer backend: creators by op type and memory mode, device buffers, host-device copies.
#pragma once

#include <map>
#include <string>
#include <memory>
#include <utility>
#include <vector>

#include "core/Backend.hpp"
#include "opencl/OpenCLRuntime.hpp"

namespace MNN {
namespace OpenCL {

class BufferPool;

// The runtime one session's OpenCL backends are made from (shares device, programs, tuning records).
class CLRuntime : public Runtime {
public:
    CLRuntime(std::shared_ptr<OpenCLRuntime> runtime, int gpuMode) : mRuntime(std::move(runtime)), mGpuMode(gpuMode) {}
    Backend* onCreate(const BackendConfig* config = nullptr) const override;
    bool onSetCache(const void* buffer, size_t size) override;
    // The tuning records, only when they grew beyond what the cache held.
    std::pair<const void*, size_t> onGetCache() override;
    OpenCLRuntime* runtime() const { return mRuntime.get(); }

private:
    std::shared_ptr<OpenCLRuntime> mRuntime;
    int mGpuMode;
    std::vector<uint8_t> mCacheData;
};

class OpenCLBackend : public Backend {
public:
    class Creator {
    public:
        virtual ~Creator() = default;
        // An execution for the op, or null when this backend cannot run it.
        virtual Execution* onCreate(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
                                    const MNN::Op* op, Backend* backend) const = 0;
    };
    // Registers a creator for an op type in one memory mode; the first stays.
    static bool addCreator(std::pair<OpType, GpuMemObject> key, Creator* creator);

    OpenCLBackend(std::shared_ptr<OpenCLRuntime> runtime, int precision);
    ~OpenCLBackend() override;

    Execution* onCreate(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
                        const MNN::Op* op) override;
    bool onClearBuffer() override;
    bool onCopyBuffer(const Tensor* srcTensor, const Tensor* dstTensor) const override;
    int onSync(Tensor::MapType mtype, bool toCpu, const Tensor* dstTensor) override;

    OpenCLRuntime* getOpenCLRuntime() const { return mRuntime.get(); }
    // Normal, High or Low, as the runtime serves it (High without half support).
    int getPrecision() const { return mPrecision; }
    bool halfStorage() const { return mPrecision != PRECISION_HIGH; }
    GpuMemObject getMemObject() const { return mRuntime->memObject(); }
    TuneLevel getTuneLevel() const { return mRuntime->tuneLevel(); }

    // Launch recording (no command stream is recorded by this backend).
    void recordKernel2d(const std::shared_ptr<KernelWrap>&, const std::vector<uint32_t>&,
                        const std::vector<uint32_t>&) {}
    void recordKernel3d(const std::shared_ptr<KernelWrap>&, const std::vector<uint32_t>&,
                        const std::vector<uint32_t>&) {}

    // Bytes per element of a tensor's buffer: 2 for floats in half storage, else 4;
    // 0 for element types the backend does not hold.
    int elementBytes(const Tensor* tensor) const;
    // A device buffer of the given bytes with the data uploaded; null (after a
    // report) when creation or upload fails.
    cl_mem createUploaded(const void* data, size_t bytes, const char* what) const;
    // Floats converted to the storage type of this backend's float buffers.
    std::vector<uint8_t> toStorage(const float* values, size_t count) const;

protected:
    MemObj* onAcquire(const Tensor* tensor, StorageType storageType) override;

private:
    bool download(const Tensor* src, Tensor* dst) const;
    bool upload(const Tensor* src, const Tensor* dst) const;
    // Float32 and int32 copies between a device tensor and a planar host tensor: the
    // layout is converted on the device, the host memory is read or written directly.
    // False (nothing done) when the tensors do not qualify.
    bool fastDownload(const Tensor* src, Tensor* dst, bool* ok) const;
    bool fastUpload(const Tensor* src, const Tensor* dst, bool* ok) const;
    // The layout-conversion kernel for a tensor's element type (null when it does not build).
    std::shared_ptr<KernelWrap> copyKernel(const Tensor* shape, bool toPacked) const;
    // Converts between planar and packed on the device (global size: inner, channel blocks, batch).
    bool convertOnDevice(const Tensor* shape, cl_mem from, cl_mem to, bool toPacked) const;
    // A scratch device buffer of at least bytes, kept for later copies.
    cl_mem scratch(size_t bytes) const;

    std::shared_ptr<OpenCLRuntime> mRuntime;
    int mPrecision;
    std::shared_ptr<BufferPool> mPool;
    mutable cl_mem mScratch = nullptr;
    mutable size_t mScratchBytes = 0;
    mutable std::map<std::string, std::shared_ptr<KernelWrap>> mCopyKernels;
};

// The device buffer of a tensor held by an OpenCL backend.
inline cl_mem openCLBuffer(const Tensor* tensor) { return reinterpret_cast<cl_mem>(tensor->deviceId()); }

// A launch of nchw_to_nc4_buf or nc4_to_nchw_buf over a tensor of this shape: the global
// size (groups of four inner positions, channel blocks, batch) and, after the two buffers,
// the channel count and the inner size.
struct ConversionLaunch {
    cl_int global[3];
    cl_int channels;
    cl_int plane;
};
ConversionLaunch conversionLaunch(const Tensor* shape);

// Largest element count of a buffer whose elements the kernels index in 32 bits.
constexpr int64_t kMaxBufferElements = (int64_t(1) << 31) - 1;

// Registers every OpenCL op creator, the one list of them (opencl/OpenCLOpRegistry.cpp);
// called once by the library's one-time registration, right after the runtime creator.
void registerOpenCLOps();

// Drops an execution that came out invalid (its resources could not be uploaded),
// so that the op runs on the CPU instead.
inline Execution* keepIfValid(Execution* e) {
    if (e != nullptr && !e->valid()) {
        delete e;
        return nullptr;
    }
    return e;
}

}  // namespace OpenCL
// Registers the OpenCL runtime creator.
void registerOpenCLRuntimeCreator();

}  // namespace MNN
