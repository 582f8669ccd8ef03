// The native ConvTranspose3D execution of the OpenCL buffer backend (program "deconv_3d_buf").
#pragma once

#include "opencl/execution/Conv3DBufExecution.hpp"

namespace MNN {
namespace OpenCL {

class Deconv3DBufExecution : public CommonExecution {
public:
    Deconv3DBufExecution(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs, const Op* op,
                         Backend* backend);
    ~Deconv3DBufExecution() override;
    ErrorCode onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override;

protected:
    ErrorCode onEncode(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override;

private:
    int mKernel[3] = {1, 1, 1}, mStride[3] = {1, 1, 1}, mPad[3] = {0, 0, 0};
    int mCout = 0, mCin = 0;
    cl_mem mWeight = nullptr, mBias = nullptr;
    std::shared_ptr<KernelWrap> mPacked, mPlanar;
    uint32_t mPackedMax = 1, mPlanarMax = 1;
    std::vector<uint32_t> mGlobal{1, 1, 1}, mLocal{1, 1, 1};
    uint32_t mMaxWorkGroup = 1;
};

// Registers the ConvTranspose3D creator for buffer memory.
void ___OpenCLDeconv3DBufCreator__OpType_ConvTranspose3D__BUFFER__();

}  // namespace OpenCL
}  // namespace MNN
