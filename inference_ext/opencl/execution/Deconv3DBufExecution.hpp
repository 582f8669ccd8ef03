// The native ConvTranspose3D execution of the OpenCL buffer backend (program "deconv_3d_buf").
#pragma once

#include <vector>

#include "opencl/execution/Conv3DBufLaunch.hpp"

namespace MNN {
namespace OpenCL {

class Deconv3DBufExecution : public Conv3DBufLaunch {
public:
    Deconv3DBufExecution(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs, const Op* op,
                         Backend* backend);

protected:
    ErrorCode onEncode(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override;
};

// Registers the ConvTranspose3D creator for buffer memory.
void ___OpenCLDeconv3DBufCreator__OpType_ConvTranspose3D__BUFFER__();

}  // namespace OpenCL
}  // namespace MNN
