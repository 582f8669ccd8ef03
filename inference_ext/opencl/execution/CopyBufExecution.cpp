// Layout-aware copies: ConvertTensor, Reshape (a view when planar on both sides) and Concat.
#include "inference_ext/opencl/execution/CopyBufExecution.hpp"

namespace MNN {
namespace OpenCL {

CopyBufExecution::CopyBufExecution(Backend* backend, const Op* op, int axis, bool view)
    : CommonExecution(backend, op), mAxis(axis), mView(view) {}

ErrorCode CopyBufExecution::onEncode(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) {
    mUnits.clear();
    if (mView) return NO_ERROR;
    Tensor* out = outputs[0];
    const TensorShapeArg d = shapeArg(out);
    const uint32_t raw = static_cast<uint32_t>(TensorUtils::getRawElements(out));
    // Reshape reads only its first input; Concat joins all of them.
    const size_t parts = mAxis < 0 ? 1 : inputs.size();
    int offset = 0;
    for (size_t i = 0; i < parts; ++i) {
        Tensor* in = inputs[i];
        std::set<std::string> options{std::string("-DSRC0_T=") + storageTypeName(in),
                                      std::string("-DDST_T=") + storageTypeName(out)};
        auto kernel = build("tensor_buf", "copy_buf", options);
        if (kernel == nullptr) return NOT_SUPPORT;
        const TensorShapeArg s = shapeArg(in);
        const cl_mem src = openCLBuffer(in), dst = openCLBuffer(out);
        KernelArgs args(kernel);
        args.add(static_cast<cl_int>(raw)).add(src).add(dst);
        addShape(args, s);
        addShape(args, d);
        args.add(static_cast<cl_int>(mAxis)).add(static_cast<cl_int>(offset));
        args.check("setArg CopyBufExecution");
        mUnits.push_back(linearUnit(kernel, raw, "tensor_buf"));
        if (mAxis >= 0) offset += in->length(mAxis);
    }
    return NO_ERROR;
}

namespace {

bool sameType(const Tensor* a, const Tensor* b) { return a->getType() == b->getType(); }

}  // namespace

Execution* createConvertTensorBuf(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
                                  const Op* op, Backend* backend) {
    if (inputs.empty() || outputs.empty() || !sameType(inputs[0], outputs[0])) return nullptr;
    if (inputs[0]->dimensions() > 8) return nullptr;
    return new CopyBufExecution(backend, op, -1, false);
}

Execution* createReshapeBuf(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs, const Op* op,
                            Backend* backend) {
    if (inputs.empty() || outputs.empty() || !sameType(inputs[0], outputs[0])) return nullptr;
    if (inputs[0]->dimensions() > 8 || outputs[0]->dimensions() > 8) return nullptr;
    // Always a copy: a view would get its buffer only after the consumers have set
    // their kernel arguments.
    return new CopyBufExecution(backend, op, -1, false);
}

Execution* createConcatBuf(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs, const Op* op,
                           Backend* backend) {
    if (inputs.empty() || outputs.empty()) return nullptr;
    Tensor* out = outputs[0];
    int axis = op->main_as_Axis() != nullptr ? op->main_as_Axis()->axis() : 0;
    if (axis < 0) axis += out->dimensions();
    if (axis < 0 || axis >= out->dimensions() || out->dimensions() > 8) return nullptr;
    for (const Tensor* in : inputs) {
        if (!sameType(in, out) || in->dimensions() != out->dimensions()) return nullptr;
    }
    return new CopyBufExecution(backend, op, axis, false);
}

}  // namespace OpenCL
}  // namespace MNN
