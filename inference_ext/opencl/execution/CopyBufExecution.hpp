// Layout-aware copies: ConvertTensor, Reshape and Concat on buffers (program "tensor_buf").
#pragma once

#include "inference_ext/opencl/execution/CommonExecution.hpp"

namespace MNN {
namespace OpenCL {

class CopyBufExecution : public CommonExecution {
public:
    // axis < 0: each input is reshaped (logical order kept) into the output;
    // axis >= 0: the inputs are joined along that axis.
    CopyBufExecution(Backend* backend, const Op* op, int axis);

protected:
    ErrorCode onEncode(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override;

private:
    // Reshapes that keep the raw layout and same-shape layout changes; false when
    // the general kernel is needed.
    bool encodeFast(Tensor* in, Tensor* out);
    // A concatenation as one device copy per input, where every input is a run of
    // whole rows of the output: planar tensors, or packed ones joined along the
    // channels with every input but the last in whole blocks of four. False when
    // the general kernel is needed.
    bool encodeConcatCopies(const std::vector<Tensor*>& inputs, Tensor* out);

    int mAxis;
};

Execution* createConvertTensorBuf(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
                                  const Op* op, Backend* backend);
Execution* createReshapeBuf(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs, const Op* op,
                            Backend* backend);
Execution* createConcatBuf(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs, const Op* op,
                           Backend* backend);

}  // namespace OpenCL
}  // namespace MNN
