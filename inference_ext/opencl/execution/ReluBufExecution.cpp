// ReLU (with an optional negative slope) on buffers, program "unary_buf".
#include "opencl/execution/ElementwiseBufExecution.hpp"

namespace MNN {
namespace OpenCL {
namespace {

class ReluBufExecution : public CommonExecution {
public:
    ReluBufExecution(Backend* backend, const Op* op, float slope) : CommonExecution(backend, op), mSlope(slope) {}

protected:
    // The kernel is built and its arguments bound anew on each encode, so shape changes are picked
    // up.
    ErrorCode onEncode(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
        mUnits.clear();
        auto kernel = build("unary_buf", "relu_buf");
        if (kernel == nullptr) return NOT_SUPPORT;
        const int64_t count = TensorUtils::getRawElements(outputs[0]);
        // Work items cover four elements each, so count 10 gives 3 items spanning 12 slots. The
        // true count is passed as well.
        const uint32_t items = static_cast<uint32_t>((count + 3) / 4);
        KernelArgs args(kernel);
        args.add(static_cast<cl_int>(items)).add(openCLBuffer(inputs[0])).add(openCLBuffer(outputs[0]));
        args.add(mSlope).add(static_cast<cl_int>(count));
        args.check("setArg ReluBufExecution");
        mUnits.push_back(linearUnit(kernel, items, "unary_buf"));
        return NO_ERROR;
    }

private:
    float mSlope;
};

}  // namespace

Execution* createReluBuf(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs, const Op* op,
                         Backend* backend) {
    if (inputs.size() != 1 || outputs.size() != 1) return nullptr;
    // The kernel works on raw elements, so both sides must share one layout.
    if (isPackedTensor(inputs[0]) != isPackedTensor(outputs[0])) return nullptr;
    if (inputs[0]->getType().code != halide_type_float) return nullptr;
    // Without Relu parameters the slope is 0, which is plain ReLU.
    const float slope = op->main_as_Relu() != nullptr ? op->main_as_Relu()->slope() : 0.0f;
    return new ReluBufExecution(backend, op, slope);
}

}  // namespace OpenCL
}  // namespace MNN
