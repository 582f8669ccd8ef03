// Layout-aware copies: ConvertTensor, Reshape and Concat on buffers (program "tensor_buf").
#pragma once

#include "opencl/execution/CommonExecution.hpp"

namespace MNN {
namespace OpenCL {

class CopyBufExecution : public CommonExecution {
public:
    // axis < 0: each input is reshaped (logical order kept) into the output;
    // axis >= 0: the inputs are joined along that axis. view: the output shares
    // input 0's memory unchanged (see sameRawLayout) and nothing is copied.
    CopyBufExecution(Backend* backend, const Op* op, int axis, bool view = false);
    int viewOfInput() const override { return mView ? 0 : -1; }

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
    bool mView;
};

// True when two tensors of one type hold their elements in the same raw order:
// both planar, or both packed over the same batch, channels and inner size.
bool sameRawLayout(const Tensor* a, const Tensor* b);

Execution* createConvertTensorBuf(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
                                  const Op* op, Backend* backend);
Execution* createReshapeBuf(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs, const Op* op,
                            Backend* backend);
Execution* createConcatBuf(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs, const Op* op,
                           Backend* backend);

}  // namespace OpenCL
}  // namespace MNN
