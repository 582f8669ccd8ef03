// CPU execution of the Convolution3D and ConvTranspose3D ops (dense 3D convolution and transposed
// convolution, with bias and fused ReLU / ReLU6).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/Conv3DParams.hpp"
#include "core/Execution.hpp"
#include "cpu/CPUConvolution3DKernel.hpp"

namespace MNN {

// One class for both ops: they differ only in the weights' order and the kernel's kind.
class CPUConvolution3D : public Execution {
public:
    // Copies the parameters; packs the weights (transposed: [Cin][Cout][kD][kH][kW],
    // else [Cout][Cin][kD][kH][kW]) once, not per execution. Throws std::bad_alloc
    // when memory runs out. name: "<type> op '<name>'", for messages.
    CPUConvolution3D(Backend* backend, const Conv3DParams& params, bool transposed, const std::string& name);
    ~CPUConvolution3D() override = default;
    CPUConvolution3D(const CPUConvolution3D&) = delete;
    CPUConvolution3D& operator=(const CPUConvolution3D&) = delete;

    // Checks the tensors, then plans the scratch memory that onExecute will need as a
    // buffer of the backend's arena that lives while this op runs (so it is counted in
    // the session's planned bytes and freed with them); OUT_OF_MEMORY when refused.
    ErrorCode onResize(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override;
    ErrorCode onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override;
    // Bytes of scratch the last onResize planned (0 before).
    int64_t scratchBytes() const { return mScratch ? mScratch->size() : 0; }

private:
    // NO_ERROR when the tensors are 5-D float tensors whose channels match the
    // weights; otherwise prints why (naming the op) and returns INPUT_DATA_ERROR.
    ErrorCode check(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) const;
    conv3d::Kind kind() const { return mTransposed ? conv3d::Kind::transposed : conv3d::Kind::convolution; }

    std::string mName;
    conv3d::Params mParams;
    int mInputCount = 0;
    int mOutputCount = 0;
    bool mTransposed = false;
    conv3d::PackedWeights mWeights;
    std::vector<float> mBias;
    // The kernel's scratch, planned in the backend's arena.
    std::unique_ptr<Tensor> mScratch;
};

}  // namespace MNN
