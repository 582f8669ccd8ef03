// The network input on buffers: its data arrives by copy, so the execution launches nothing.
#include "opencl/execution/ElementwiseBufExecution.hpp"

namespace MNN {
namespace OpenCL {
namespace {

class InputBufExecution : public CommonExecution {
public:
    using CommonExecution::CommonExecution;

protected:
    ErrorCode onEncode(const std::vector<Tensor*>&, const std::vector<Tensor*>&) override { return NO_ERROR; }
};

}  // namespace

Execution* createInputBuf(const std::vector<Tensor*>&, const std::vector<Tensor*>&, const Op* op, Backend* backend) {
    return new InputBufExecution(backend, op);
}

}  // namespace OpenCL
}  // namespace MNN
