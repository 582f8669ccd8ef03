// The host side both OpenCL 3-D convolution executions share: the op's parameters, its
// packed weights and bias on the device, kernel builds, the launch with its arguments,
// and the execution inside the timing and probe switches.
#pragma once

#include <initializer_list>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "opencl/execution/CommonExecution.hpp"
#include "opencl/execution/Conv3DBufCommon.hpp"

namespace MNN {
namespace OpenCL {

// The two kinds of 3-D convolution: each has its program ("conv_3d_buf" or
// "deconv_3d_buf"), its weight order, its switches (MNN_CONV3D_* or MNN_DECONV3D_*),
// its timing table and its name in reports ("Conv3D" or "Deconv3D").
enum class Conv3DKind { Conv, Deconv };

class Conv3DBufLaunch : public CommonExecution {
public:
    // A kernel of the kind's program, by name and build options.
    struct KernelSpec {
        const char* name;
        std::set<std::string> options;
    };
    // A built kernel and its work-group limit.
    struct Built {
        std::shared_ptr<KernelWrap> kernel;
        uint32_t maxWorkGroup = 1;
    };

    // Releases the weight and bias buffers.
    ~Conv3DBufLaunch() override;
    // Enqueues the unit inside the timing and probe switches of the execution's kind.
    ErrorCode onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override;

protected:
    // Reads the op, uploads its weights, in the kind's order,
    // and its bias, then builds `kernels` in order into mKernels; the unit starts with
    // the first. The execution comes out invalid, and stops there, when the op is
    // outside what the kernels honour (dilation, grouping, SAME padding, a fused
    // activation, a batch above 1, weights given as tensors), when `layoutFits` refuses the first input's and
    // output's layouts, when an upload fails (a weight or bias that did not reach the
    // device would run as garbage: the op is left to the CPU; the failure is reported
    // as "write Conv3D weight buffer", or bias, or Deconv3D) or when a kernel does not build.
    Conv3DBufLaunch(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs, const Op* op,
                    Backend* backend, Conv3DKind kind, bool (*layoutFits)(const Tensor* input, const Tensor* output),
                    const std::vector<KernelSpec>& kernels);

    // A kernel of the kind's program built now; its kernel is null when it does not build.
    Built buildKernel(const KernelSpec& spec) const;

    // The extents the kernels take: dimensions 1 to 4 of the input and of the output.
    struct Extents {
        int cin, d, h, w;
        int cout, od, oh, ow;
    };
    static Extents extentsOf(const Tensor* input, const Tensor* output);

    // Sets the arguments every 3-D convolution kernel takes, in order: the three global
    // sizes, the input, weight, bias and output buffers, `shape` (the extents the kernel
    // reads, in its own order), then the kernel extents, strides and leading pads; a
    // failure is reported once with `info`. Then makes the launch the one unit, with
    // `local`, or where `local` is empty the library's choice for the kernel under its
    // work-group limit, and records it. Returns NO_ERROR: a failure to set an argument
    // is reported, not returned.
    ErrorCode encodeLaunch(const Built& kernel, const std::vector<uint32_t>& global, std::vector<uint32_t> local,
                           const Tensor* input, const Tensor* output, std::initializer_list<int> shape,
                           const char* info);

    int mKernel[3] = {1, 1, 1}, mStride[3] = {1, 1, 1}, mPad[3] = {0, 0, 0};
    int mCout = 0, mCin = 0;
    std::vector<Built> mKernels;

private:
    Conv3DKind mKind;
    cl_mem mWeight = nullptr, mBias = nullptr;
};

// The creator of one kind of 3-D convolution execution: the execution when it came out
// valid, else null (the op then runs on the CPU).
template <class E>
class Conv3DBufCreatorOf : public OpenCLBackend::Creator {
public:
    Execution* onCreate(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs, const MNN::Op* op,
                        Backend* backend) const override {
        return keepIfValid(new E(inputs, outputs, op, backend));
    }
};

// Registers the creator of execution E for the op type in buffer memory.
template <class E>
void addConv3DBufCreator(OpType type) {
    static Conv3DBufCreatorOf<E> creator;
    OpenCLBackend::addCreator({type, BUFFER}, &creator);
}

}  // namespace OpenCL
}  // namespace MNN
