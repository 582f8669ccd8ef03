// The library's tensor: shape records, host memory and host transfers.
#include <MNN/Tensor.hpp>

#include <cstdlib>
#include <cstring>
#include <new>

#include "core/Backend.hpp"
#include "core/CheckedSize.hpp"
#include "core/TensorUtils.hpp"

namespace MNN {

namespace {
// Each tensor's dim array has this many entries, so the constructor clamps longer shapes and
// createDevice refuses them.
constexpr int kMaxDims = 8;

MNN_DATA_FORMAT formatOf(Tensor::DimensionType type) {
    switch (type) {
        case Tensor::TENSORFLOW: return MNN_DATA_FORMAT_NHWC;
        case Tensor::CAFFE_C4: return MNN_DATA_FORMAT_NC4HW4;
        default: return MNN_DATA_FORMAT_NCHW;
    }
}
}  // namespace

// The dim array always holds kMaxDims entries, so setShape can later change the dimension count up
// to that bound without reallocating. A negative dimSize gives a scalar, and the type starts as
// float.
Tensor::Tensor(int dimSize, DimensionType type) {
    mDescribe = new InsideDescribe;
    mBuffer.dim = new halide_dimension_t[kMaxDims];
    mBuffer.dimensions = dimSize < 0 ? 0 : (dimSize > kMaxDims ? kMaxDims : dimSize);
    mBuffer.type = halide_type_of<float>();
    mDescribe->dimensionFormat = formatOf(type);
}

// Type and extents are copied, but strides are laid out for the new dimension type, so a CAFFE_C4
// source copied as CAFFE gets planar strides. No data is copied, and allocMemory gives zeroed
// memory.
Tensor::Tensor(const Tensor* tensor, DimensionType type, bool allocMemory) : Tensor(tensor->dimensions(), type) {
    mBuffer.type = tensor->getType();
    for (int i = 0; i < mBuffer.dimensions; ++i) mBuffer.dim[i].extent = tensor->length(i);
    TensorUtils::setLinearLayout(this);
    if (allocMemory) TensorUtils::allocHostMemory(this);
}

// Resetting mem first hands backend memory back (for planned CPU memory, this closes its
// lifetime). Then host memory the tensor allocated itself is freed; outside memory is left alone.
Tensor::~Tensor() {
    mDescribe->mem.reset();
    std::free(mDescribe->ownedHost);
    delete[] mBuffer.dim;
    delete mDescribe;
}

Tensor* Tensor::createDevice(const std::vector<int>& shape, halide_type_t type, DimensionType dimType) {
    // Too many dimensions are refused here, not clamped as the constructor does.
    if (shape.size() > static_cast<size_t>(kMaxDims)) return nullptr;
    Tensor* t = new (std::nothrow) Tensor(static_cast<int>(shape.size()), dimType);
    if (t == nullptr) return nullptr;
    t->mBuffer.type = type;
    // setShape fails for a negative extent or an element count beyond 64 bits. The half-built
    // tensor is deleted, so no tensor with zeroed strides is returned.
    if (!TensorUtils::setShape(t, shape)) {
        delete t;
        return nullptr;
    }
    return t;
}

Tensor* Tensor::create(const std::vector<int>& shape, halide_type_t type, void* data, DimensionType dimType) {
    for (int e : shape) {
        if (e < 0) return nullptr;
    }
    Tensor* t = createDevice(shape, type, dimType);
    if (t == nullptr) return nullptr;
    // Caller data is used in place and marked outside, so the destructor never frees it. Otherwise
    // the tensor gets zeroed host memory of its own.
    if (data != nullptr) {
        t->mBuffer.host = static_cast<uint8_t*>(data);
        t->mDescribe->memoryType = InsideDescribe::MEMORY_OUTSIDE;
    } else if (!TensorUtils::allocHostMemory(t)) {
        delete t;
        return nullptr;
    }
    return t;
}

void Tensor::destroy(Tensor* tensor) { delete tensor; }

// Without a backend both sides are plain host tensors, and TensorUtils copies directly, converting
// layout. With a backend, the backend decides whether it can reach the host tensor.
bool Tensor::copyFromHostTensor(const Tensor* hostTensor) {
    if (hostTensor == nullptr || hostTensor->host<void>() == nullptr) return false;
    Backend* bn = mDescribe->backend;
    if (bn == nullptr) return TensorUtils::copyHostData(hostTensor, this);
    return bn->onCopyBuffer(hostTensor, this);
}

bool Tensor::copyToHostTensor(Tensor* hostTensor) const {
    if (hostTensor == nullptr || hostTensor->host<void>() == nullptr) return false;
    Backend* bn = mDescribe->backend;
    if (bn == nullptr) return TensorUtils::copyHostData(this, hostTensor);
    return bn->onCopyBuffer(this, hostTensor);
}

Tensor* Tensor::createHostTensorFromDevice(const Tensor* deviceTensor, bool copyData) {
    // The host tensor is always planar CAFFE, whatever the device layout, so any conversion is
    // left to the copy.
    Tensor* t = create(deviceTensor->shape(), deviceTensor->getType(), nullptr, CAFFE);
    if (t != nullptr && copyData && !deviceTensor->copyToHostTensor(t)) {
        delete t;
        return nullptr;
    }
    return t;
}

Tensor::DimensionType Tensor::getDimensionType() const {
    switch (mDescribe->dimensionFormat) {
        case MNN_DATA_FORMAT_NHWC: return TENSORFLOW;
        case MNN_DATA_FORMAT_NC4HW4: return CAFFE_C4;
        default: return CAFFE;
    }
}

void Tensor::setType(int type) {
    switch (type) {
        case DataType_DT_DOUBLE: mBuffer.type = halide_type_of<double>(); break;
        case DataType_DT_INT32: mBuffer.type = halide_type_of<int32_t>(); break;
        case DataType_DT_INT64: mBuffer.type = halide_type_of<int64_t>(); break;
        case DataType_DT_UINT8: mBuffer.type = halide_type_of<uint8_t>(); break;
        case DataType_DT_INT8: mBuffer.type = halide_type_of<int8_t>(); break;
        case DataType_DT_INT16: mBuffer.type = halide_type_of<int16_t>(); break;
        // Booleans are stored as 32-bit integers.
        case DataType_DT_BOOL: mBuffer.type = halide_type_of<int32_t>(); break;
        default: mBuffer.type = halide_type_of<float>(); break;
    }
}

std::vector<int> Tensor::shape() const {
    std::vector<int> s(mBuffer.dimensions);
    for (int i = 0; i < mBuffer.dimensions; ++i) s[i] = mBuffer.dim[i].extent;
    return s;
}

// Bytes in the tensor's own layout, channel padding included. Shape {1,5,2,3} in NC4HW4 holds
// 1*8*6=48 floats (192 bytes), while elementSize() counts 30.
int64_t Tensor::size() const { return checkedMul(TensorUtils::getRawElements(this), mBuffer.type.bytes()); }

int64_t Tensor::elementSize() const { return TensorUtils::logicalElements(this); }

int Tensor::batch() const { return mBuffer.dimensions > 0 ? mBuffer.dim[0].extent : 1; }

// NHWC keeps channels last; every other format has them at dimension 1.
int Tensor::channel() const {
    if (mBuffer.dimensions < 2) return 1;
    return mDescribe->dimensionFormat == MNN_DATA_FORMAT_NHWC ? mBuffer.dim[mBuffer.dimensions - 1].extent
                                                              : mBuffer.dim[1].extent;
}

int Tensor::height() const {
    if (mBuffer.dimensions < 3) return 1;
    return mDescribe->dimensionFormat == MNN_DATA_FORMAT_NHWC ? mBuffer.dim[1].extent : mBuffer.dim[2].extent;
}

int Tensor::width() const {
    if (mBuffer.dimensions < 3) return 1;
    return mDescribe->dimensionFormat == MNN_DATA_FORMAT_NHWC ? mBuffer.dim[2].extent
                                                              : mBuffer.dim[mBuffer.dimensions - 1].extent;
}

void Tensor::printShape() const {
    std::printf("shape: ");
    for (int i = 0; i < mBuffer.dimensions; ++i) std::printf("%d, ", mBuffer.dim[i].extent);
    std::printf("\n");
}

void Tensor::print() const {
    printShape();
    // Only float tensors with host memory print values, and only the first 64 raw elements,
    // including padding when packed.
    if (mBuffer.host == nullptr || mBuffer.type != halide_type_of<float>()) return;
    const int64_t n = TensorUtils::getRawElements(this);
    const float* p = host<float>();
    for (int64_t i = 0; i < n && i < 64; ++i) std::printf("%g ", p[i]);
    std::printf("\n");
}

int Tensor::wait(MapType mtype, bool finish) {
    (void)finish;
    // Host tensors have nothing to wait for and report 0.
    Backend* bn = mDescribe->backend;
    return bn == nullptr ? 0 : bn->onSync(mtype, false, this);
}

}  // namespace MNN
