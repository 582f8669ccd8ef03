// CPU execution of the ConvTranspose3D op (dense 3D transposed convolution, gather form).
#pragma once

#include "cpu/CPUConvolution3D.hpp"

namespace MNN {

class CPUDeconvolution3D : public Execution {
public:
    // The weights ([Cin][Cout][kD][kH][kW]) are re-laid once here, not per execution.
    CPUDeconvolution3D(Backend* backend, const Conv3DParams& params, const std::string& name);
    ~CPUDeconvolution3D() override = default;
    ErrorCode onResize(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override;
    ErrorCode onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override;

private:
    CPUConv3DCommon mCommon;
};

}  // namespace MNN
