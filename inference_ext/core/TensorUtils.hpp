// A tensor's describe record (layout, memory kind, usage, owning backend) and tensor helpers.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include <MNN/Tensor.hpp>

#include "mnn_schema_generated.h"

namespace MNN {

class Backend;

// Memory that a backend handed to a tensor; destroying it gives it back.
class MemObj {
public:
    virtual ~MemObj() = default;
};

struct Tensor::InsideDescribe {
    enum MemoryType {
        // memory from the tensor's backend
        MEMORY_BACKEND = 0,
        // host memory owned by the tensor
        MEMORY_HOST,
        // memory shared with another tensor (a view)
        MEMORY_VIRTUAL,
        // memory owned by someone else (user data, model constants)
        MEMORY_OUTSIDE,
    };
    enum Usage { NORMAL = 0, INPUT, OUTPUT, CONSTANT, TRAIN, CONSTANT_SEPERATE };

    MNN_DATA_FORMAT dimensionFormat = MNN_DATA_FORMAT_NCHW;
    MemoryType memoryType = MEMORY_BACKEND;
    Usage usage = NORMAL;
    // The backend whose memory the tensor holds; null for host tensors.
    Backend* backend = nullptr;
    std::unique_ptr<MemObj> mem;
    // Host memory owned by the tensor itself (MEMORY_HOST), freed with it.
    void* ownedHost = nullptr;
};

class TensorUtils {
public:
    static Tensor::InsideDescribe* getDescribe(const Tensor* tensor) { return tensor->mDescribe; }

    // Sets the dimension count and extents (row-major logical shape) and
    // recomputes the strides for the tensor's dimension format; false as setLinearLayout.
    static bool setShape(Tensor* tensor, const std::vector<int>& shape);
    // Strides for the current extents and format: planar row-major, or for
    // NC4HW4 a batch stride of ceil(C/4)*4*S and channel-group planes of 4*S.
    // False, with every stride 0, when an extent is negative or the element count
    // (channels rounded up to 4 when packed) does not fit in 64 bits.
    static bool setLinearLayout(Tensor* tensor);
    // Copies extents, type and (when asked) dimension format.
    static void copyShape(const Tensor* source, Tensor* dest, bool copyFormat = false);
    // Elements the tensor's memory holds in its layout (channel padding included).
    // This and the counts below are -1 when an extent is negative or the count
    // does not fit in 64 bits.
    static int64_t getRawElements(const Tensor* tensor);
    // Logical element count (product of extents; 1 for a scalar).
    static int64_t logicalElements(const Tensor* tensor);
    // Channels (dimension 1) and inner size (product of dimensions after 1).
    static int64_t channels(const Tensor* tensor);
    static int64_t innerSize(const Tensor* tensor);
    // Gives a tensor host memory of its own, zeroed; false when refused.
    static bool allocHostMemory(Tensor* tensor);
    // Runs fn(begin, end) over [0, n) in contiguous pieces of at least grain
    // items, perhaps on several threads; returns when all have run.
    using RangeSplitter =
        std::function<void(int64_t n, int64_t grain, const std::function<void(int64_t, int64_t)>& fn)>;
    // Copies data between two host-addressable tensors of one logical shape,
    // converting between NCHW and NC4HW4; false for any other mismatch. The
    // copy is cut into pieces through `split` when one is given.
    static bool copyHostData(const Tensor* source, Tensor* dest, const RangeSplitter* split = nullptr);
};

}  // namespace MNN
