// CPU execution of the Convolution3D and ConvTranspose3D ops, their creators and registrars.
#include "cpu/CPUConvolution3D.hpp"

#include <MNN/MNNDefine.h>

#include <algorithm>
#include <new>

#include "core/TensorUtils.hpp"
#include "cpu/CPUBackend.hpp"

namespace MNN {

namespace {

// Reads batch, channels and NCDHW sizes without checking the rank. check() runs before each use,
// in both onResize and onExecute.
conv3d::Shape shapeOf(const Tensor* input, const Tensor* output) {
    conv3d::Shape s;
    s.n = input->length(0), s.cin = input->length(1);
    s.din = input->length(2), s.hin = input->length(3), s.win = input->length(4);
    s.cout = output->length(1);
    s.dout = output->length(2), s.hout = output->length(3), s.wout = output->length(4);
    return s;
}

// Prints a message naming the op. Every status other than ok and outOfMemory becomes
// INPUT_DATA_ERROR.
ErrorCode errorOf(conv3d::Status st, const std::string& name) {
    switch (st) {
        case conv3d::Status::ok: return NO_ERROR;
        case conv3d::Status::outOfMemory:
            MNN_ERROR("%s: out of memory for the scratch arrays\n", name.c_str());
            return OUT_OF_MEMORY;
        default:
            MNN_ERROR("%s: sizes or parameters out of range\n", name.c_str());
            return INPUT_DATA_ERROR;
    }
}

}  // namespace

// Copies the geometry and activation flags, and packs the weights once for the CPU's instruction
// set. A missing bias becomes outputCount zeros, so the kernel always gets a full bias array.
// Packing or assign may throw std::bad_alloc, which the creator catches.
CPUConvolution3D::CPUConvolution3D(Backend* backend, const Conv3DParams& p, bool transposed, const std::string& name)
    : Execution(backend), mName(name), mInputCount(p.inputCount), mOutputCount(p.outputCount),
      mTransposed(transposed) {
    for (int a = 0; a < 3; ++a) {
        mParams.kernel[a] = p.kernel[a];
        mParams.stride[a] = p.stride[a];
        mParams.pad[a] = p.pad[a];
        mParams.dilation[a] = p.dilation[a];
    }
    mParams.same = p.same;
    mParams.relu = p.relu;
    mParams.relu6 = p.relu6;
    const int64_t kvol = int64_t(p.kernel[0]) * p.kernel[1] * p.kernel[2];
    mWeights = conv3d::packWeights(p.weight, p.outputCount, p.inputCount, kvol, transposed, cpuIsa());
    if (p.bias != nullptr) mBias.assign(p.bias, p.bias + p.outputCount);
    else mBias.assign(size_t(p.outputCount), 0.f);
}

// Tests run in order and the first failure is reported. The null and empty checks come first, so
// the later tests can dereference the tensors. Only input 0's element type is checked.
ErrorCode CPUConvolution3D::check(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) const {
    const char* why = nullptr;
    if (inputs.empty() || outputs.empty() || inputs[0] == nullptr || outputs[0] == nullptr) {
        why = "needs an input and an output";
    } else if (inputs[0]->dimensions() != 5 || outputs[0]->dimensions() != 5) {
        why = "input and output must be 5-D (N, C, D, H, W)";
    } else if (inputs[0]->length(1) != mInputCount || outputs[0]->length(1) != mOutputCount) {
        why = "tensor channels differ from the weights";
    } else if (inputs[0]->length(0) != outputs[0]->length(0)) {
        why = "input and output batches differ";
    } else if (inputs[0]->getType().code != halide_type_float || inputs[0]->getType().bits != 32) {
        why = "only float32 tensors are supported";
    }
    if (why == nullptr) return NO_ERROR;
    MNN_ERROR("%s: %s\n", mName.c_str(), why);
    return INPUT_DATA_ERROR;
}

// The layouts record whether each tensor is NC4HW4-packed, along with its batch stride, so the
// kernel reads and writes either form. If no scratch was planned, the kernel gets null.
ErrorCode CPUConvolution3D::onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) {
    const ErrorCode ok = check(inputs, outputs);
    if (ok != NO_ERROR) return ok;
    const Tensor* input = inputs[0];
    Tensor* output = outputs[0];
    const conv3d::Shape s = shapeOf(input, output);
    conv3d::Layout inLayout, outLayout;
    inLayout.packed = TensorUtils::getDescribe(input)->dimensionFormat == MNN_DATA_FORMAT_NC4HW4;
    outLayout.packed = TensorUtils::getDescribe(output)->dimensionFormat == MNN_DATA_FORMAT_NC4HW4;
    inLayout.batchStride = input->stride(0);
    outLayout.batchStride = output->stride(0);

    auto* cpu = static_cast<CPUBackend*>(backend());
    ThreadPool* pool = cpu->threadPool();
    const int threads = cpu->threadNumber();
    const conv3d::ParallelFor parallel = onPool(pool);
    // Starts as outOfMemory, so a caught std::bad_alloc is reported as out of memory.
    conv3d::Status st = conv3d::Status::outOfMemory;
    try {  // handing a task to the pool copies it to the heap
        st = conv3d::run(kind(), mParams, s, mWeights, mBias.data(), input->host<float>(), inLayout,
                         output->host<float>(), outLayout, threads, parallel,
                         mScratch ? mScratch->host<char>() : nullptr);
    } catch (const std::bad_alloc&) {
    }
    return errorOf(st, mName);
}

// Asks the kernel for its scratch bytes, given the shapes and the thread count. The count is
// rounded up to whole floats, so 10 bytes become 3 floats.
ErrorCode CPUConvolution3D::onResize(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) {
    const ErrorCode ok = check(inputs, outputs);
    if (ok != NO_ERROR) return ok;
    size_t bytes = 0;
    const conv3d::Status st = conv3d::scratchSize(kind(), mParams, shapeOf(inputs[0], outputs[0]), mWeights,
                                                  backend()->threadNumber(), &bytes);
    if (st != conv3d::Status::ok) return errorOf(st, mName);
    const size_t floats = (bytes + sizeof(float) - 1) / sizeof(float);
    // The scratch tensor's 1-D shape takes an int, so more than INT32_MAX floats cannot be
    // planned.
    if (floats > size_t(INT32_MAX)) return errorOf(conv3d::Status::outOfMemory, mName);
    mScratch.reset(new Tensor(1, Tensor::CAFFE));
    TensorUtils::setShape(mScratch.get(), {static_cast<int>(floats)});
    // Taken and given back at once: the buffer lives while this op runs, beside its
    // inputs and outputs, and its memory serves later ops.
    if (!backend()->onAcquireBuffer(mScratch.get(), Backend::DYNAMIC)) return errorOf(conv3d::Status::outOfMemory, mName);
    backend()->onReleaseBuffer(mScratch.get(), Backend::DYNAMIC);
    return NO_ERROR;
}

namespace {

// Gives "<type name> op '<name>'", with empty quotes when the op has no name.
std::string opName(const Op* op) {
    return std::string(EnumNameOpType(op->type())) + " op '" + (op->name() ? op->name()->c_str() : "") + "'";
}

// Null (the session then fails to plan) when the op's parameters do not fit its
// tensors or memory runs out; the reason is printed.
template <bool transposed>
class CPUConv3DCreator : public CPUBackend::Creator {
public:
    Execution* onCreate(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs, const MNN::Op* op,
                        Backend* backend) const override {
        Conv3DParams params;
        std::string error;
        // readConv3DParams checks the op's parameters against its tensors and fills error when
        // they do not fit. The message is printed and null is returned.
        if (!readConv3DParams(op, inputs.empty() ? nullptr : inputs[0], outputs.empty() ? nullptr : outputs[0],
                              &params, &error)) {
            MNN_ERROR("%s\n", error.c_str());
            return nullptr;
        }
        try {
            return new CPUConvolution3D(backend, params, transposed, opName(op));
        } catch (const std::bad_alloc&) {
            MNN_ERROR("%s: out of memory for the weights\n", opName(op).c_str());
            return nullptr;
        }
    }
};
using CPUConvolution3DCreator = CPUConv3DCreator<false>;
using CPUDeconvolution3DCreator = CPUConv3DCreator<true>;

}  // namespace

// The same template serves both ops: false gives Convolution3D, and true gives ConvTranspose3D
// with its weights in transposed order.
REGISTER_CPU_OP_CREATOR(CPUConvolution3DCreator, OpType_Convolution3D)
REGISTER_CPU_OP_CREATOR(CPUDeconvolution3DCreator, OpType_ConvTranspose3D)

}  // namespace MNN
