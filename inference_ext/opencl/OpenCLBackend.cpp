// The OpenCL buffer backend: device buffers with their trace, host-device copies, op creation, the runtime creator.
#include "opencl/OpenCLBackend.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

#include <MNN/MNNForwardType.h>

#include "opencl/OpenCLHalf.hpp"

namespace MNN {
namespace OpenCL {

// Device buffers that planned (dynamic) tensors give back for later tensors to reuse.
class BufferPool {
public:
    // Buffers still in the pool are released when the last owner of the pool goes, which may be a
    // CLMemObj that outlives the backend.
    ~BufferPool() { clear(); }
    // A free buffer of at least bytes (the smallest that fits), or null.
    cl_mem take(size_t bytes, size_t* size) {
        // lower_bound picks the smallest buffer of at least bytes, and size reports its real size.
        // Pooled 4096 and 8192 with a request of 5000 gives the 8192 buffer with size 8192, so the
        // whole buffer is given back later.
        auto it = mFree.lower_bound(bytes);
        if (it == mFree.end()) return nullptr;
        cl_mem m = it->second;
        *size = it->first;
        mFree.erase(it);
        return m;
    }
    // A multimap, so several free buffers of the same size can wait side by side.
    void give(cl_mem mem, size_t bytes) { mFree.emplace(bytes, mem); }
    void clear() {
        // Without loaded symbols the handles are only dropped from the map, not released.
        const OpenCLSymbols* s = openclSymbols();
        for (auto& f : mFree) {
            if (s != nullptr) s->clReleaseMemObject(f.second);
        }
        mFree.clear();
    }

private:
    std::multimap<size_t, cl_mem> mFree;
};

namespace {

class CLMemObj : public MemObj {
public:
    CLMemObj(std::shared_ptr<BufferPool> pool, cl_mem mem, size_t bytes)
        : mPool(std::move(pool)), mMem(mem), mBytes(bytes) {}
    // A pooled buffer goes back under its real size for later dynamic tensors. An unpooled one is
    // released at once.
    ~CLMemObj() override {
        if (mPool != nullptr) {
            mPool->give(mMem, mBytes);
        } else if (const OpenCLSymbols* s = openclSymbols()) {
            s->clReleaseMemObject(mMem);
        }
    }

private:
    std::shared_ptr<BufferPool> mPool;  // null: the buffer is released, not pooled
    cl_mem mMem;
    size_t mBytes;
};

// A function-local static is built on first use, so creators registered from other translation
// units during static initialisation find the table ready.
std::map<std::pair<OpType, GpuMemObject>, OpenCLBackend::Creator*>& creators() {
    static std::map<std::pair<OpType, GpuMemObject>, OpenCLBackend::Creator*> table;
    return table;
}

// Labels only the VRAM trace line; the indices follow the order of StorageType.
const char* kindLabel(int storageType) {
    switch (storageType) {
        case 0: return "STATIC";
        case 1: return "DYN";
        case 2: return "DYN_SEP";
        case 3: return "DYN_EXEC";
        default: return "?";
    }
}

// Packed means NC4HW4 with at least two dimensions; a one-dimensional NC4HW4 tensor is treated as
// planar.
bool isPacked(const Tensor* t) {
    return TensorUtils::getDescribe(t)->dimensionFormat == MNN_DATA_FORMAT_NC4HW4 && t->dimensions() >= 2;
}

// The dimension type for Tensor::create that matches the tensor's format, so a host staging tensor
// has the same layout as the device buffer.
Tensor::DimensionType dimTypeOf(const Tensor* t) {
    switch (TensorUtils::getDescribe(t)->dimensionFormat) {
        case MNN_DATA_FORMAT_NC4HW4: return Tensor::CAFFE_C4;
        case MNN_DATA_FORMAT_NHWC: return Tensor::TENSORFLOW;
        default: return Tensor::CAFFE;
    }
}

bool ownedBy(const Tensor* t, const Backend* b) { return TensorUtils::getDescribe(t)->backend == b; }

}  // namespace

// emplace does not overwrite, so a second registration for the same op type and memory mode
// returns false and the first creator stays.
bool OpenCLBackend::addCreator(std::pair<OpType, GpuMemObject> key, Creator* creator) {
    return creators().emplace(key, creator).second;
}

OpenCLBackend::OpenCLBackend(std::shared_ptr<OpenCLRuntime> runtime, int precision)
    : Backend(MNN_FORWARD_OPENCL), mRuntime(std::move(runtime)), mPool(std::make_shared<BufferPool>()) {
    // BF16 is served as Low, and any other unknown value falls back to Normal. Without FP16
    // support every request becomes High, which turns half storage off: Low on such a device gives
    // 4-byte floats.
    int p = precision == PRECISION_LOW_BF16 ? PRECISION_LOW : precision;
    if (p != PRECISION_NORMAL && p != PRECISION_HIGH && p != PRECISION_LOW) p = PRECISION_NORMAL;
    mPrecision = mRuntime->isSupportedFP16() ? p : PRECISION_HIGH;
}

OpenCLBackend::~OpenCLBackend() {
    if (const OpenCLSymbols* s = openclSymbols()) {
        // clFinish waits for queued commands that may still use the scratch buffer before it is
        // released.
        s->clFinish(mRuntime->commandQueue());
        if (mScratch != nullptr) s->clReleaseMemObject(mScratch);
    }
    mPool->clear();
}

int OpenCLBackend::elementBytes(const Tensor* tensor) const {
    const halide_type_t t = tensor->getType();
    if (t.code == halide_type_float && t.bits == 32) return halfStorage() ? 2 : 4;
    if ((t.code == halide_type_int || t.code == halide_type_uint) && t.bits == 32) return 4;
    return 0;
}

MemObj* OpenCLBackend::onAcquire(const Tensor* tensor, StorageType storageType) {
    // The environment variable is read on the first call only and cached for the rest of the
    // process.
    static int s_vram_track = -1;
    if (s_vram_track < 0) {
        const char* v = std::getenv("MNN_VRAM_TRACK");
        s_vram_track = (v != nullptr && v[0] == '1') ? 1 : 0;
    }
    const int eb = elementBytes(tensor);
    const int64_t elements = TensorUtils::getRawElements(tensor);
    if (eb == 0) {
        printf("OpenCL backend: tensor element type (code %d, %d bits) is not supported\n", tensor->getType().code,
               tensor->getType().bits);
        return nullptr;
    }
    if (elements > kMaxBufferElements) {
        printf("OpenCL backend: a buffer of %lld elements is not supported (at most %lld)\n",
               static_cast<long long>(elements), static_cast<long long>(kMaxBufferElements));
        return nullptr;
    }
    // A buffer is never empty, so that every tensor has a valid handle.
    const size_t bytes = static_cast<size_t>(elements > 0 ? elements : 1) * eb;
    if (getMemObject() == BUFFER && s_vram_track == 1) {
        const auto* des = TensorUtils::getDescribe(tensor);
        fprintf(stderr, "[VRAM] alloc %10zu B  %-8s usage=%d memType=%d fmt=%d dim=%d shape=(", bytes,
                kindLabel(storageType), static_cast<int>(des->usage), static_cast<int>(des->memoryType),
                static_cast<int>(des->dimensionFormat), tensor->dimensions());
        for (int i = 0; i < tensor->dimensions(); ++i) fprintf(stderr, i == 0 ? "%d" : ",%d", tensor->length(i));
        fprintf(stderr, ")\n");
    }
    const OpenCLSymbols* s = openclSymbols();
    // Only DYNAMIC and DYNAMIC_IN_EXECUTION buffers come from and return to the pool; STATIC and
    // the separate dynamic kind always get a fresh buffer that is released when freed.
    const bool pooled = storageType == DYNAMIC || storageType == DYNAMIC_IN_EXECUTION;
    size_t size = bytes;
    cl_mem mem = pooled ? mPool->take(bytes, &size) : nullptr;
    if (mem == nullptr) {
        cl_int err = CL_SUCCESS;
        mem = s->clCreateBuffer(mRuntime->context(), CL_MEM_READ_WRITE, bytes, nullptr, &err);
        MNN_CHECK_CL_SUCCESS(err, "clCreateBuffer tensor");
        if (err != CL_SUCCESS || mem == nullptr) return nullptr;
        // A fresh buffer has exactly the requested size; a pooled one keeps the size that take
        // reported.
        size = bytes;
    }
    auto& buf = const_cast<Tensor*>(tensor)->buffer();
    // The cl_mem is stored as the tensor's device handle, which openCLBuffer reads back; host is
    // cleared so the tensor has no host copy.
    buf.device = reinterpret_cast<uint64_t>(mem);
    buf.host = nullptr;
    return new CLMemObj(pooled ? mPool : nullptr, mem, size);
}

bool OpenCLBackend::onClearBuffer() {
    // Only buffers that are free now are released; ones still held return to the pool when their
    // CLMemObj is destroyed.
    mPool->clear();
    return true;
}

Execution* OpenCLBackend::onCreate(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
                                   const MNN::Op* op) {
    // Any tensor with an unsupported type or more elements than 32-bit indexing allows makes the
    // op get no execution here.
    if (getMemObject() != BUFFER || op == nullptr) return nullptr;
    for (const auto* list : {&inputs, &outputs}) {
        for (const Tensor* t : *list) {
            if (elementBytes(t) == 0 || TensorUtils::getRawElements(t) > kMaxBufferElements) return nullptr;
        }
    }
    auto it = creators().find({op->type(), BUFFER});
    if (it == creators().end()) return nullptr;
    return it->second->onCreate(inputs, outputs, op, this);
}

std::vector<uint8_t> OpenCLBackend::toStorage(const float* values, size_t count) const {
    // In half storage every value is converted with round-to-nearest-even; otherwise the bytes are
    // copied, and a count of 0 skips memcpy, so values may then be null.
    std::vector<uint8_t> out(count * (halfStorage() ? 2 : 4));
    if (halfStorage()) {
        auto* h = reinterpret_cast<uint16_t*>(out.data());
        for (size_t i = 0; i < count; ++i) h[i] = floatToHalf(values[i]);
    } else if (count > 0) {
        std::memcpy(out.data(), values, count * 4);
    }
    return out;
}

cl_mem OpenCLBackend::createUploaded(const void* data, size_t bytes, const char* what) const {
    const OpenCLSymbols* s = openclSymbols();
    cl_int err = CL_SUCCESS;
    // An empty upload still creates a 4-byte buffer so the caller gets a valid handle, and no
    // write is issued.
    const size_t size = bytes > 0 ? bytes : 4;
    cl_mem mem = s->clCreateBuffer(mRuntime->context(), CL_MEM_READ_WRITE, size, nullptr, &err);
    std::string info = std::string("create ") + what;
    MNN_CHECK_CL_SUCCESS(err, info.c_str());
    if (err != CL_SUCCESS || mem == nullptr) return nullptr;
    if (bytes > 0) {
        // The write is blocking, so the caller may free data as soon as this returns.
        err = s->clEnqueueWriteBuffer(mRuntime->commandQueue(), mem, CL_TRUE, 0, bytes, data, 0, nullptr, nullptr);
        info = std::string("write ") + what;
        MNN_CHECK_CL_SUCCESS(err, info.c_str());
        if (err != CL_SUCCESS) {
            s->clReleaseMemObject(mem);
            return nullptr;
        }
    }
    return mem;
}

cl_mem OpenCLBackend::scratch(size_t bytes) const {
    // The scratch buffer only grows. Requests for 4096, then 1024, then 8192 bytes reuse the first
    // buffer once and then replace it.
    if (mScratch != nullptr && mScratchBytes >= bytes) return mScratch;
    const OpenCLSymbols* s = openclSymbols();
    if (mScratch != nullptr) s->clReleaseMemObject(mScratch);
    cl_int err = CL_SUCCESS;
    mScratch = s->clCreateBuffer(mRuntime->context(), CL_MEM_READ_WRITE, bytes, nullptr, &err);
    MNN_CHECK_CL_SUCCESS(err, "clCreateBuffer copy scratch");
    // On failure the old buffer is already released, so both members are reset and the next call
    // tries again.
    if (err != CL_SUCCESS) mScratch = nullptr;
    mScratchBytes = mScratch != nullptr ? bytes : 0;
    return mScratch;
}

std::shared_ptr<KernelWrap> OpenCLBackend::copyKernel(const Tensor* shape, bool toPacked) const {
    // Float32 buffers only (elementBytes 4), so FLOAT is float here.
    const std::string t = shape->getType().code == halide_type_float ? "FLOAT" : "int";
    const std::string name = toPacked ? "nchw_to_nc4_buf" : "nc4_to_nchw_buf";
    // The cache key joins the kernel and element type, as in nc4_to_nchw_buf/FLOAT. A failed build
    // leaves a null entry that the next call retries.
    auto& kernel = mCopyKernels[name + "/" + t];
    if (kernel == nullptr) {
        kernel = mRuntime->buildKernel("tensor_buf", name, {"-DSRC0_T=" + t, "-DDST_T=" + t}, PRECISION_HIGH);
    }
    return kernel;
}

ConversionLaunch conversionLaunch(const Tensor* shape) {
    const int64_t channels = TensorUtils::channels(shape);
    const int64_t plane = TensorUtils::innerSize(shape);
    // Each work item covers four inner positions of one channel block in one batch. For 3 channels
    // and a 224 by 224 plane the global size is {12544, 1, batch}.
    return {{static_cast<cl_int>((plane + 3) / 4), static_cast<cl_int>((channels + 3) / 4),
             static_cast<cl_int>(shape->length(0))},
            static_cast<cl_int>(channels),
            static_cast<cl_int>(plane)};
}

bool OpenCLBackend::convertOnDevice(const Tensor* shape, cl_mem from, cl_mem to, bool toPacked) const {
    auto kernel = copyKernel(shape, toPacked);
    if (kernel == nullptr) return false;
    const ConversionLaunch c = conversionLaunch(shape);
    const OpenCLSymbols* s = openclSymbols();
    cl_int err = CL_SUCCESS;
    // Arguments 0 to 2 are the global sizes, 3 and 4 the source and destination buffers, 5 and 6
    // the channel count and plane size. CL_SUCCESS is 0, so any failing call leaves the OR
    // nonzero.
    for (cl_uint i = 0; i < 3; ++i) err |= s->clSetKernelArg(kernel->get(), i, sizeof(cl_int), &c.global[i]);
    err |= s->clSetKernelArg(kernel->get(), 3, sizeof(cl_mem), &from);
    err |= s->clSetKernelArg(kernel->get(), 4, sizeof(cl_mem), &to);
    err |= s->clSetKernelArg(kernel->get(), 5, sizeof(cl_int), &c.channels);
    err |= s->clSetKernelArg(kernel->get(), 6, sizeof(cl_int), &c.plane);
    MNN_CHECK_CL_SUCCESS(err, "setArg tensor copy");
    if (err != CL_SUCCESS) return false;
    const size_t global[3] = {static_cast<size_t>(c.global[0]), static_cast<size_t>(c.global[1]),
                              static_cast<size_t>(c.global[2])};
    err = s->clEnqueueNDRangeKernel(mRuntime->commandQueue(), kernel->get(), 3, nullptr, global, nullptr, 0, nullptr,
                                    nullptr);
    MNN_CHECK_CL_SUCCESS(err, "enqueue tensor copy");
    return err == CL_SUCCESS;
}

namespace {

// A host tensor whose memory is the row-major array of its logical shape.
bool plainHost(const Tensor* t, const Tensor* device) {
    // plainHost(host, device): the host tensor must match the device tensor's type and every
    // length and have host memory.
    if (t->getType() != device->getType() || t->dimensions() != device->dimensions() || t->host<void>() == nullptr) {
        return false;
    }
    for (int i = 0; i < t->dimensions(); ++i) {
        if (t->length(i) != device->length(i)) return false;
    }
    const auto f = TensorUtils::getDescribe(t)->dimensionFormat;
    // Up to two dimensions, NCHW and NHWC lay out the same bytes, so any format except NC4HW4
    // counts as planar there.
    return f == MNN_DATA_FORMAT_NCHW || (t->dimensions() <= 2 && f != MNN_DATA_FORMAT_NC4HW4);
}

}  // namespace

// Returning false means nothing was done and the caller takes the general path; returning true
// means *ok holds the outcome.
bool OpenCLBackend::fastDownload(const Tensor* src, Tensor* dst, bool* ok) const {
    if (elementBytes(src) != 4 || !plainHost(dst, src)) return false;
    const size_t bytes = static_cast<size_t>(TensorUtils::logicalElements(src)) * 4;
    if (bytes == 0) return *ok = true;
    cl_mem from = openCLBuffer(src);
    // The kernel is checked before anything else is touched, so a kernel that cannot be built
    // falls back to the general path.
    if (isPacked(src) && copyKernel(src, false) == nullptr) return false;
    if (isPacked(src)) {
        cl_mem tmp = scratch(bytes);
        if (tmp == nullptr || !convertOnDevice(src, from, tmp, false)) return false;
        from = tmp;
    }
    // The blocking read means dst's host memory is filled when the call returns.
    cl_int err = openclSymbols()->clEnqueueReadBuffer(mRuntime->commandQueue(), from, CL_TRUE, 0, bytes,
                                                      dst->host<void>(), 0, nullptr, nullptr);
    MNN_CHECK_CL_SUCCESS(err, "read tensor buffer");
    *ok = err == CL_SUCCESS;
    return true;
}

bool OpenCLBackend::fastUpload(const Tensor* src, const Tensor* dst, bool* ok) const {
    if (elementBytes(dst) != 4 || !plainHost(src, dst)) return false;
    const size_t bytes = static_cast<size_t>(TensorUtils::logicalElements(dst)) * 4;
    // The assignment also yields true, so an empty tensor counts as handled and successful.
    if (bytes == 0) return *ok = true;
    const bool packed = isPacked(dst);
    if (packed && copyKernel(dst, true) == nullptr) return false;
    cl_mem to = packed ? scratch(bytes) : openCLBuffer(dst);
    if (to == nullptr) return false;
    // For a packed destination the host bytes go to scratch first. The layout conversion into the
    // tensor's buffer runs only if that write succeeded.
    cl_int err = openclSymbols()->clEnqueueWriteBuffer(mRuntime->commandQueue(), to, CL_TRUE, 0, bytes,
                                                       src->host<void>(), 0, nullptr, nullptr);
    MNN_CHECK_CL_SUCCESS(err, "write tensor buffer");
    *ok = err == CL_SUCCESS && (!packed || convertOnDevice(dst, to, openCLBuffer(dst), true));

    return true;
}

bool OpenCLBackend::download(const Tensor* src, Tensor* dst) const {
    bool ok = false;
    if (fastDownload(src, dst, &ok)) return ok;
    const OpenCLSymbols* s = openclSymbols();
    const int64_t raw = TensorUtils::getRawElements(src);
    const int eb = elementBytes(src);
    // The general path reads the whole raw buffer, including any packing padding, at its storage
    // width.
    std::vector<uint8_t> bytes(static_cast<size_t>(raw) * eb);
    if (raw > 0) {
        cl_int err = s->clEnqueueReadBuffer(mRuntime->commandQueue(), openCLBuffer(src), CL_TRUE, 0, bytes.size(),
                                            bytes.data(), 0, nullptr, nullptr);
        MNN_CHECK_CL_SUCCESS(err, "read tensor buffer");
        if (err != CL_SUCCESS) return false;
    }
    std::vector<float> wide;
    void* data = bytes.data();
    // Half-stored floats are widened first. Raw 8 means 16 bytes read and 8 floats built.
    if (eb == 2) {
        wide.resize(static_cast<size_t>(raw));
        const auto* h = reinterpret_cast<const uint16_t*>(bytes.data());
        for (int64_t i = 0; i < raw; ++i) wide[i] = halfToFloat(h[i]);
        data = wide.data();
    }
    // The staging tensor wraps the bytes in the device layout; copyHostData then converts them
    // into dst's layout and type.
    std::unique_ptr<Tensor> staging(Tensor::create(src->shape(), src->getType(), data, dimTypeOf(src)));
    return staging != nullptr && TensorUtils::copyHostData(staging.get(), dst);
}

bool OpenCLBackend::upload(const Tensor* src, const Tensor* dst) const {
    bool ok = false;
    if (fastUpload(src, dst, &ok)) return ok;
    // Staging memory in the destination's layout starts zeroed, so padding lanes are 0.
    std::unique_ptr<Tensor> staging(Tensor::create(dst->shape(), dst->getType(), nullptr, dimTypeOf(dst)));
    if (staging == nullptr || !TensorUtils::copyHostData(src, staging.get())) return false;
    const int64_t raw = TensorUtils::getRawElements(dst);
    // Nothing is written for an empty tensor, and that counts as success.
    if (raw <= 0) return true;
    std::vector<uint8_t> half;
    const void* data = staging->host<void>();
    // Floats in full storage and int32 are sent as the staging tensor's 4-byte values as they are.
    size_t bytes = static_cast<size_t>(raw) * 4;
    if (elementBytes(dst) == 2) {
        half = toStorage(staging->host<float>(), static_cast<size_t>(raw));
        data = half.data();
        bytes = half.size();
    }
    const OpenCLSymbols* s = openclSymbols();
    cl_int err = s->clEnqueueWriteBuffer(mRuntime->commandQueue(), openCLBuffer(dst), CL_TRUE, 0, bytes, data, 0,
                                         nullptr, nullptr);
    MNN_CHECK_CL_SUCCESS(err, "write tensor buffer");
    return err == CL_SUCCESS;
}

bool OpenCLBackend::onCopyBuffer(const Tensor* srcTensor, const Tensor* dstTensor) const {
    const bool srcMine = ownedBy(srcTensor, this);
    const bool dstMine = ownedBy(dstTensor, this);
    if (srcMine && dstMine) {
        // Same packing, type and raw count mean identical byte layouts, so one device-side copy is
        // enough.
        if (isPacked(srcTensor) == isPacked(dstTensor) && srcTensor->getType() == dstTensor->getType() &&
            TensorUtils::getRawElements(srcTensor) == TensorUtils::getRawElements(dstTensor)) {
            const size_t bytes = static_cast<size_t>(TensorUtils::getRawElements(srcTensor)) * elementBytes(srcTensor);
            if (bytes == 0) return true;
            cl_int err = openclSymbols()->clEnqueueCopyBuffer(mRuntime->commandQueue(), openCLBuffer(srcTensor),
                                                              openCLBuffer(dstTensor), 0, 0, bytes, 0, nullptr, nullptr);
            MNN_CHECK_CL_SUCCESS(err, "copy tensor buffer");
            return err == CL_SUCCESS;
        }
        // Otherwise the data goes through a planar host tensor, downloaded and then uploaded,
        // which converts layout and storage width.
        std::unique_ptr<Tensor> host(Tensor::create(srcTensor->shape(), srcTensor->getType(), nullptr, Tensor::CAFFE));
        return host != nullptr && download(srcTensor, host.get()) && upload(host.get(), dstTensor);
    }
    if (srcMine) {
        // A tensor of another backend can only be copied when it has host memory to read or write.
        if (dstTensor->host<void>() == nullptr) return false;
        return download(srcTensor, const_cast<Tensor*>(dstTensor));
    }
    if (dstMine) {
        if (srcTensor->host<void>() == nullptr) return false;
        return upload(srcTensor, dstTensor);
    }
    // Neither tensor belongs to this backend, so there is nothing to copy.
    return false;
}

int OpenCLBackend::onSync(Tensor::MapType, bool, const Tensor*) {
    // The map type, direction and tensor are ignored; the whole queue is drained.
    cl_int err = openclSymbols()->clFinish(mRuntime->commandQueue());
    MNN_CHECK_CL_SUCCESS(err, "clFinish");
    return err == CL_SUCCESS ? 0 : -1;
}

Backend* CLRuntime::onCreate(const BackendConfig* config) const {
    // A missing config gives Normal precision.
    const int precision = config != nullptr ? static_cast<int>(config->precision) : PRECISION_NORMAL;
    return new OpenCLBackend(mRuntime, precision);
}

bool CLRuntime::onSetCache(const void* buffer, size_t size) { return mRuntime->setCache(buffer, size); }

std::pair<const void*, size_t> CLRuntime::onGetCache() {
    // Nothing is returned unless tuning added records beyond those loaded from the cache.
    if (mRuntime->tuneMap().size() <= mRuntime->loadedTuneRecords()) return {nullptr, 0};
    // The bytes are kept in mCacheData, so the returned pointer stays valid until the next call.
    mCacheData = mRuntime->makeCache();
    return {mCacheData.data(), mCacheData.size()};
}

namespace {

class CLRuntimeCreator : public RuntimeCreator {
public:
    Runtime* onCreate(const Backend::Info& info) const override {
        int precision = PRECISION_NORMAL;
        const DeviceSelection* chosen = nullptr;
        if (info.user != nullptr) {
            precision = static_cast<int>(info.user->precision);
            // The user's sharedContext, when set, is taken as a DeviceSelection that chooses the
            // device.
            chosen = static_cast<const DeviceSelection*>(info.user->sharedContext);
        }
        auto runtime = std::make_shared<OpenCLRuntime>(precision, info.mode, chosen);
        if (runtime->isCreateError()) {
            printf("OpenCL cannot start (%s); the session runs on the CPU\n", runtime->createError().c_str());
            // A runtime that failed to start yields null, so no OpenCL runtime is made for the
            // session.
            return nullptr;
        }
        return new CLRuntime(std::move(runtime), info.mode);
    }
};

}  // namespace
}  // namespace OpenCL

void registerOpenCLRuntimeCreator() {
    // The creator is a function-local static because the registry keeps only its address.
    static OpenCL::CLRuntimeCreator creator;
    MNNInsertExtraRuntimeCreator(MNN_FORWARD_OPENCL, &creator);
}

}  // namespace MNN
