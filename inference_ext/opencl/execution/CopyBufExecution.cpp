// Layout-aware copies: ConvertTensor, Reshape (a view when planar on both sides) and Concat.
#include "opencl/execution/CopyBufExecution.hpp"

#include "opencl/OpenCLTuning.hpp"
#include "opencl/execution/Conv3DBufCommon.hpp"

namespace MNN {
namespace OpenCL {

CopyBufExecution::CopyBufExecution(Backend* backend, const Op* op, int axis, bool view)
    : CommonExecution(backend, op), mAxis(axis), mView(view) {}

namespace {

// Batch, channels and inner size: the three numbers a packed layout depends on.
std::vector<int64_t> packedKey(const Tensor* t) {
    // Two packed tensors with equal keys share their raw order even when their dimensions differ,
    // e.g. 1x8x4x4 and 1x8x16 (inner size 16).
    return {t->length(0), TensorUtils::channels(t), TensorUtils::innerSize(t)};
}

// Rank and every extent must match; a reshape between equal element counts does not count.
bool sameExtents(const Tensor* a, const Tensor* b) {
    if (a->dimensions() != b->dimensions()) return false;
    for (int i = 0; i < a->dimensions(); ++i) {
        if (a->length(i) != b->length(i)) return false;
    }
    return true;
}

}  // namespace

// The element type must match first; two planar tensors always qualify, because a reshape keeps
// row-major order.
bool sameRawLayout(const Tensor* a, const Tensor* b) {
    if (a->getType() != b->getType()) return false;
    const bool pa = isPackedTensor(a), pb = isPackedTensor(b);
    return (!pa && !pb) || (pa && pb && packedKey(a) == packedKey(b));
}

bool CopyBufExecution::encodeFast(Tensor* in, Tensor* out) {
    // Both paths here only move or reorder bytes, so a type change needs the general kernel.
    if (in->getType() != out->getType()) return false;
    const bool pin = isPackedTensor(in), pout = isPackedTensor(out);
    // The same raw layout on both sides: a plain device copy.
    if (sameRawLayout(in, out)) {
        Unit u;
        u.copySrc = openCLBuffer(in);
        u.copyDst = openCLBuffer(out);
        // The byte count comes from the output, so a copy fills the output's whole raw size.
        u.copyBytes = static_cast<size_t>(TensorUtils::getRawElements(out)) * clBackend()->elementBytes(out);
        mUnits.push_back(u);
        return true;
    }
    // One shape, packed on one side only: the layout conversion without index arithmetic.
    if (pin == pout || !sameExtents(in, out)) return false;
    const char* name = pin ? "nc4_to_nchw_buf" : "nchw_to_nc4_buf";
    auto kernel = build("tensor_buf", name,
                        {std::string("-DSRC0_T=") + storageTypeName(in), std::string("-DDST_T=") + storageTypeName(out)});
    if (kernel == nullptr) return false;
    // The launch sizes, channel count and plane size come from the output, the side whose layout
    // is being produced.
    const ConversionLaunch c = conversionLaunch(out);
    Unit u;
    u.kernel = kernel;
    KernelArgs args(kernel);
    for (cl_int g : c.global) {
        u.global.push_back(static_cast<uint32_t>(g));
        args.add(g);
    }
    args.add(openCLBuffer(in)).add(openCLBuffer(out)).add(c.channels).add(c.plane);
    args.check("setArg CopyBufExecution convert");
    u.local = localWS3DDefault(u.global, clRuntime()->getMaxWorkGroupSize(kernel), clRuntime(), name, kernel,
                               clBackend()->getTuneLevel(), "tensor_buf");
    mUnits.push_back(u);
    return true;
}

bool CopyBufExecution::encodeConcatCopies(const std::vector<Tensor*>& inputs, Tensor* out) {
    const bool packed = isPackedTensor(out);
    if (packed && mAxis != 1) return false;
    for (size_t i = 0; i < inputs.size(); ++i) {
        const Tensor* in = inputs[i];
        if (in->getType() != out->getType() || isPackedTensor(in) != packed) return false;
        // Every input but the last must fill whole blocks of four: with 8 then 6 channels the
        // output pads to 16, the rows hold 8 and 8 lanes times the inner size, and the second copy
        // starts at lane 8; a first input of 6 would put its pad lanes where channels 6 and 7
        // belong.
        if (packed && i + 1 < inputs.size() && in->length(1) % 4 != 0) return false;
    }
    // Rows: the extents before the axis; a row of a tensor: the axis and all after it
    // (for packed tensors: channel blocks times the inner extents times four lanes).
    auto rowElements = [&](const Tensor* t) {
        int64_t n = packed ? static_cast<int64_t>(ceilDiv4(t->length(1))) * 4 : t->length(mAxis);
        for (int d = mAxis + 1; d < t->dimensions(); ++d) n *= t->length(d);
        return n;
    };
    int64_t rows = 1;
    // rows is the product of the extents before the axis, which is the batch in the packed case
    // (axis 1).
    for (int d = 0; d < mAxis; ++d) rows *= out->length(d);
    const size_t eb = static_cast<size_t>(clBackend()->elementBytes(out));
    const size_t dstPitch = static_cast<size_t>(rowElements(out)) * eb;
    size_t offset = 0;
    for (const Tensor* in : inputs) {
        Unit u;
        u.copySrc = openCLBuffer(in);
        u.copyDst = openCLBuffer(out);
        // Each source row is tight (srcPitch equals its length); for a planar 2x5x3 output made of
        // 2x2x3 and 2x3x3 along axis 1, rows is 2, the rows hold 6 and 9 elements, dstPitch is 15
        // elements and the offsets are 0 and 6 elements.
        u.copyBytes = static_cast<size_t>(rowElements(in)) * eb;
        u.copyRows = static_cast<size_t>(rows);
        u.srcPitch = u.copyBytes;
        u.dstOffset = offset;
        u.dstPitch = dstPitch;
        offset += u.copyBytes;
        mUnits.push_back(u);
    }
    return true;
}

ErrorCode CopyBufExecution::onEncode(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) {
    // Clearing first keeps a second encode from stacking its units on the last one.
    mUnits.clear();
    // A view shares input 0's memory, so it needs no unit.
    if (mView) return NO_ERROR;
    Tensor* out = outputs[0];
    if (mAxis < 0 && encodeFast(inputs[0], out)) return NO_ERROR;
    if (mAxis >= 0 && encodeConcatCopies(inputs, out)) return NO_ERROR;
    const TensorShapeArg d = shapeArg(out);
    const uint32_t raw = static_cast<uint32_t>(TensorUtils::getRawElements(out));
    // Reshape reads only its first input; Concat joins all of them.
    const size_t parts = mAxis < 0 ? 1 : inputs.size();
    // offset counts positions along the axis, not bytes, and tells each part's kernel where its
    // slice starts in the output.
    int offset = 0;
    for (size_t i = 0; i < parts; ++i) {
        Tensor* in = inputs[i];
        std::set<std::string> options{std::string("-DSRC0_T=") + storageTypeName(in),
                                      std::string("-DDST_T=") + storageTypeName(out)};
        // One kernel is built per part, and each part is launched over every raw element of the
        // output.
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
        // For parts of 2 and 3 along the axis the second part starts at offset 2.
        if (mAxis >= 0) offset += in->length(mAxis);
    }
    return NO_ERROR;
}

namespace {

bool sameType(const Tensor* a, const Tensor* b) { return a->getType() == b->getType(); }

}  // namespace

Execution* createConvertTensorBuf(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
                                  const Op* op, Backend* backend) {
    // A type change is refused; a matching raw layout makes the conversion a view.
    if (inputs.empty() || outputs.empty() || !sameType(inputs[0], outputs[0])) return nullptr;
    // Tensors of more than eight dimensions are refused.
    if (inputs[0]->dimensions() > 8) return nullptr;
    return new CopyBufExecution(backend, op, -1, sameRawLayout(inputs[0], outputs[0]));
}

Execution* createReshapeBuf(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs, const Op* op,
                            Backend* backend) {
    if (inputs.empty() || outputs.empty() || !sameType(inputs[0], outputs[0])) return nullptr;
    if (inputs[0]->dimensions() > 8 || outputs[0]->dimensions() > 8) return nullptr;
    return new CopyBufExecution(backend, op, -1, sameRawLayout(inputs[0], outputs[0]));
}

Execution* createConcatBuf(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs, const Op* op,
                           Backend* backend) {
    if (inputs.empty() || outputs.empty()) return nullptr;
    Tensor* out = outputs[0];
    // Without an Axis parameter the axis is 0; a negative axis counts from the end, so -1 on a 4-D
    // output is 3.
    int axis = op->main_as_Axis() != nullptr ? op->main_as_Axis()->axis() : 0;
    if (axis < 0) axis += out->dimensions();
    if (axis < 0 || axis >= out->dimensions() || out->dimensions() > 8) return nullptr;
    for (const Tensor* in : inputs) {
        // Every input must match the output's type and rank, or nothing is created.
        if (!sameType(in, out) || in->dimensions() != out->dimensions()) return nullptr;
    }
    return new CopyBufExecution(backend, op, axis);
}

}  // namespace OpenCL
}  // namespace MNN
