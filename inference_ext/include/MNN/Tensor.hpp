// The library's tensor: logical shape, element type, memory layout and host/device transfers.
#pragma once

#include <cstdint>
#include <vector>

#include <MNN/HalideRuntime.h>
#include <MNN/MNNDefine.h>

namespace MNN {

class MNN_PUBLIC Tensor {
public:
    struct InsideDescribe;

    // How a shape given by the user is laid out: TENSORFLOW = NHWC, CAFFE =
    // planar NCHW, CAFFE_C4 = channels packed by four (NC4HW4).
    enum DimensionType { TENSORFLOW = 0, CAFFE = 1, CAFFE_C4 = 2 };
    enum HandleDataType { HANDLE_NONE = 0, HANDLE_STRING = 1 };
    enum MapType { MAP_TENSOR_WRITE = 0, MAP_TENSOR_READ = 1 };

    // An empty tensor of dimSize dimensions; no memory.
    explicit Tensor(int dimSize = 4, DimensionType type = CAFFE);
    // A tensor with the shape and type of another; allocates host memory when asked.
    Tensor(const Tensor* tensor, DimensionType type = CAFFE, bool allocMemory = true);
    ~Tensor();

    Tensor(const Tensor&) = delete;
    Tensor& operator=(const Tensor&) = delete;

    // A shaped tensor without memory.
    static Tensor* createDevice(const std::vector<int>& shape, halide_type_t type, DimensionType dimType = TENSORFLOW);
    // A host tensor; with data given the tensor uses that memory without owning it,
    // otherwise it allocates zeroed memory of its own. Null when allocation fails.
    static Tensor* create(const std::vector<int>& shape, halide_type_t type, void* data = nullptr,
                          DimensionType dimType = TENSORFLOW);
    template <typename T>
    static Tensor* create(const std::vector<int>& shape, void* data = nullptr, DimensionType dimType = TENSORFLOW) {
        return create(shape, halide_type_of<T>(), data, dimType);
    }
    static void destroy(Tensor* tensor);

    // Copies between a host tensor and this (session) tensor, converting the
    // layout; false when shapes, types or layouts cannot be matched.
    bool copyFromHostTensor(const Tensor* hostTensor);
    bool copyToHostTensor(Tensor* hostTensor) const;
    // A host tensor of the same shape (planar), with the data copied when asked.
    static Tensor* createHostTensorFromDevice(const Tensor* deviceTensor, bool copyData = true);

    const halide_buffer_t& buffer() const { return mBuffer; }
    halide_buffer_t& buffer() { return mBuffer; }

    DimensionType getDimensionType() const;
    HandleDataType getHandleDataType() const { return HANDLE_NONE; }
    halide_type_t getType() const { return mBuffer.type; }
    void setType(int type);

    template <typename T>
    T* host() const {
        return reinterpret_cast<T*>(mBuffer.host);
    }
    uint64_t deviceId() const { return mBuffer.device; }

    int dimensions() const { return mBuffer.dimensions; }
    std::vector<int> shape() const;
    // Bytes of the data in the tensor's layout (channel padding included).
    // This and elementSize are -1 when the count does not fit in 64 bits.
    int64_t size() const;
    int64_t usize() const { return size(); }
    // Number of logical elements.
    int64_t elementSize() const;

    int width() const;
    int height() const;
    int channel() const;
    int batch() const;
    int length(int index) const { return mBuffer.dim[index].extent; }
    int64_t stride(int index) const { return mBuffer.dim[index].stride; }
    void setLength(int index, int length) { mBuffer.dim[index].extent = length; }
    void setStride(int index, int64_t stride) { mBuffer.dim[index].stride = stride; }

    void printShape() const;
    void print() const;

    // Blocks until the work producing (or consuming) the tensor has finished
    // on its backend; 0 on success.
    int wait(MapType mtype, bool finish);

private:
    friend class TensorUtils;
    halide_buffer_t mBuffer;
    InsideDescribe* mDescribe;
};

}  // namespace MNN
