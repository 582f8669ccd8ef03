// The base of OpenCL executions: a list of kernel launches encoded at resize and enqueued at execute.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/Execution.hpp"
#include "opencl/OpenCLBackend.hpp"

namespace MNN {
namespace OpenCL {

class CommonExecution : public Execution {
public:
    // A kernel launch, or (without a kernel) a device copy: copyRows rows of
    // copyBytes bytes, row r from copySrc at srcOffset + r * srcPitch to copyDst at
    // dstOffset + r * dstPitch.
    struct Unit {
        std::shared_ptr<KernelWrap> kernel;
        std::vector<uint32_t> global;  // 1 to 3 dimensions
        std::vector<uint32_t> local;   // same count; empty: the driver chooses
        cl_mem copySrc = nullptr;
        cl_mem copyDst = nullptr;
        size_t copyBytes = 0;
        size_t copyRows = 1;
        size_t srcOffset = 0, srcPitch = 0;
        size_t dstOffset = 0, dstPitch = 0;
    };

    CommonExecution(Backend* backend, const Op* op);
    // Calls onEncode, then cuts each local size to the kernel's and the device's limits
    // and rounds each global size up to a multiple of it.
    ErrorCode onResize(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override;
    // Enqueues the units in order on the runtime's queue.
    ErrorCode onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override;

protected:
    virtual ErrorCode onEncode(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) = 0;

    OpenCLBackend* clBackend() const { return static_cast<OpenCLBackend*>(backend()); }
    OpenCLRuntime* clRuntime() const { return clBackend()->getOpenCLRuntime(); }
    // Builds a kernel at the backend's precision.
    std::shared_ptr<KernelWrap> build(const std::string& program, const std::string& kernel,
                                      const std::set<std::string>& options = {}) const;
    // Builds a kernel whose work-group size is compiled in as -D<macro>=n: n starts at
    // preferred (a power of two) and halves until the kernel's and the device's limits
    // allow it; *size gets n. Null when a build fails.
    std::shared_ptr<KernelWrap> buildSized(const std::string& program, const std::string& kernel,
                                           const std::set<std::string>& options, const char* macro,
                                           uint32_t preferred, uint32_t* size) const;
    // A one-dimensional unit over count items with a chosen local size.
    Unit linearUnit(const std::shared_ptr<KernelWrap>& kernel, uint32_t count, const std::string& program) const;

    const Op* mOp;
    std::vector<Unit> mUnits;
};

// Sets kernel arguments in order and ORs their statuses.
class KernelArgs {
public:
    explicit KernelArgs(const std::shared_ptr<KernelWrap>& kernel) : mKernel(kernel->get()) {}
    template <class T>
    KernelArgs& add(const T& value) {
        mStatus |= openclSymbols()->clSetKernelArg(mKernel, mIndex++, sizeof(T), &value);
        return *this;
    }
    // The OR of the statuses so far.
    cl_int status() const { return mStatus; }
    // Reports a failure through the status check; true when every argument was set.
    bool check(const char* info) const {
        MNN_CHECK_CL_SUCCESS(mStatus, info);
        return mStatus == CL_SUCCESS;
    }

private:
    cl_kernel mKernel;
    cl_uint mIndex = 0;
    cl_int mStatus = CL_SUCCESS;
};

// A tensor as the layout-aware kernels see it: logical extents, rank, packed flag.
struct TensorShapeArg {
    cl_int8 dims;
    cl_int rank;
    cl_int packed;
};
TensorShapeArg shapeArg(const Tensor* tensor);
bool isPackedTensor(const Tensor* tensor);
// The kernel storage type of a tensor: "FLOAT" for floats, "int" for 32-bit integers.
const char* storageTypeName(const Tensor* tensor);

// Adds the three parts of a shape argument.
inline KernelArgs& addShape(KernelArgs& args, const TensorShapeArg& s) {
    return args.add(s.dims).add(s.rank).add(s.packed);
}

}  // namespace OpenCL
}  // namespace MNN
