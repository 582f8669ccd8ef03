// CPU execution of the Convolution3D op (dense 3D convolution with bias and fused ReLU / ReLU6).
#pragma once

#include <string>
#include <vector>

#include "core/Conv3DParams.hpp"
#include "core/Execution.hpp"
#include "cpu/CPUConvolution3DKernel.hpp"

namespace MNN {

// What the two 3D executions share: the op's parameters, its weights packed for the
// processor's body, its bias, and the run over the CPU backend's thread pool.
class CPUConv3DCommon {
public:
    // Copies the parameters; packs the weights (transposed: [Cin][Cout][kD][kH][kW],
    // else [Cout][Cin][kD][kH][kW]). Throws std::bad_alloc when memory runs out.
    CPUConv3DCommon(const Conv3DParams& params, bool transposed);
    // Gives back the calling thread's scratch block (the session is going away).
    ~CPUConv3DCommon();
    CPUConv3DCommon(const CPUConv3DCommon&) = delete;
    CPUConv3DCommon& operator=(const CPUConv3DCommon&) = delete;

    // NO_ERROR when the tensors are 5-D float tensors whose channels match the
    // weights; otherwise prints why (naming the op) and returns INPUT_DATA_ERROR.
    ErrorCode check(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) const;
    // check, then takes the scratch memory that execute will need, on this (the
    // session's) thread; OUT_OF_MEMORY when it cannot be had.
    ErrorCode reserve(Backend* backend, const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) const;
    ErrorCode execute(Backend* backend, const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) const;

    std::string mName;  // "<type> op '<name>'", for messages
    conv3d::Params mParams;
    int mInputCount = 0;
    int mOutputCount = 0;
    bool mTransposed = false;
    conv3d::PackedWeights mWeights;
    std::vector<float> mBias;
};

class CPUConvolution3D : public Execution {
public:
    CPUConvolution3D(Backend* backend, const Conv3DParams& params, const std::string& name);
    ~CPUConvolution3D() override = default;
    ErrorCode onResize(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override;
    ErrorCode onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override;

private:
    CPUConv3DCommon mCommon;
};

}  // namespace MNN
