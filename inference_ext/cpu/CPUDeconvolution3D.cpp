// CPU execution of the ConvTranspose3D op, its creator and registrar.
#include "cpu/CPUDeconvolution3D.hpp"

#include <MNN/MNNDefine.h>

#include <new>

#include "cpu/CPUBackend.hpp"

namespace MNN {

CPUDeconvolution3D::CPUDeconvolution3D(Backend* backend, const Conv3DParams& params, const std::string& name)
    : Execution(backend), mCommon(params, true) {
    mCommon.mName = name;
}

ErrorCode CPUDeconvolution3D::onResize(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) {
    return mCommon.reserve(backend(), inputs, outputs);
}

ErrorCode CPUDeconvolution3D::onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) {
    return mCommon.execute(backend(), inputs, outputs);
}

namespace {

class CPUDeconvolution3DCreator : public CPUBackend::Creator {
public:
    // Null (the session then fails to plan) when the op's parameters do not fit its
    // tensors or memory runs out; the reason is printed.
    Execution* onCreate(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs, const MNN::Op* op,
                        Backend* backend) const override {
        const std::string name =
            std::string(EnumNameOpType(op->type())) + " op '" + (op->name() ? op->name()->c_str() : "") + "'";
        Conv3DParams params;
        std::string error;
        if (!readConv3DParams(op, inputs.empty() ? nullptr : inputs[0], outputs.empty() ? nullptr : outputs[0],
                              &params, &error)) {
            MNN_ERROR("%s\n", error.c_str());
            return nullptr;
        }
        try {
            return new CPUDeconvolution3D(backend, params, name);
        } catch (const std::bad_alloc&) {
            MNN_ERROR("%s: out of memory for the weights\n", name.c_str());
            return nullptr;
        }
    }
};

}  // namespace

void ___CPUDeconvolution3DCreator__OpType_ConvTranspose3D__() {
    static CPUDeconvolution3DCreator creator;
    CPUBackend::addCreator(OpType_ConvTranspose3D, &creator);
}

}  // namespace MNN
