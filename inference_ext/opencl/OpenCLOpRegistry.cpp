// The one list of OpenCL op creators, by op type and memory mode.
#include "opencl/OpenCLBackend.hpp"
#include "opencl/execution/Conv3DBufExecution.hpp"
#include "opencl/execution/CopyBufExecution.hpp"
#include "opencl/execution/Deconv3DBufExecution.hpp"
#include "opencl/execution/ElementwiseBufExecution.hpp"

namespace MNN {
namespace OpenCL {
namespace {

// A creator over a creating function.
class FunctionCreator : public OpenCLBackend::Creator {
public:
    // Holds one creating function; every op type registered below shares this class and differs
    // only in the function it wraps.
    explicit FunctionCreator(CreateFn fn) : mFn(fn) {}
    Execution* onCreate(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs, const MNN::Op* op,
                        Backend* backend) const override {
        // Forwards the inputs, outputs, op and backend unchanged to the wrapped function, then
        // passes its result through keepIfValid before returning it.
        return keepIfValid(mFn(inputs, outputs, op, backend));
    }

private:
    CreateFn mFn;
};

}  // namespace

void registerOpenCLOps() {
    // Function-local statics are built once, on the first call, and live until program exit, so
    // the addresses handed to addCreator stay valid for as long as the backend can look them up.
    static FunctionCreator input(createInputBuf), convert(createConvertTensorBuf), reshape(createReshapeBuf),
        concat(createConcatBuf), relu(createReluBuf), scale(createScaleBuf), binary(createBinaryBuf),
        select(createSelectBuf), layernorm(createLayerNormBuf);
    // All nine creators here are keyed by op type together with BUFFER; none is registered under
    // IMAGE.
    OpenCLBackend::addCreator({OpType_Input, BUFFER}, &input);
    OpenCLBackend::addCreator({OpType_ConvertTensor, BUFFER}, &convert);
    OpenCLBackend::addCreator({OpType_Reshape, BUFFER}, &reshape);
    OpenCLBackend::addCreator({OpType_Concat, BUFFER}, &concat);
    OpenCLBackend::addCreator({OpType_ReLU, BUFFER}, &relu);
    OpenCLBackend::addCreator({OpType_Scale, BUFFER}, &scale);
    OpenCLBackend::addCreator({OpType_BinaryOp, BUFFER}, &binary);
    OpenCLBackend::addCreator({OpType_Select, BUFFER}, &select);
    OpenCLBackend::addCreator({OpType_LayerNorm, BUFFER}, &layernorm);
    ___OpenCLConv3DBufCreator__OpType_Convolution3D__BUFFER__();
    ___OpenCLDeconv3DBufCreator__OpType_ConvTranspose3D__BUFFER__();
}

}  // namespace OpenCL
}  // namespace MNN
