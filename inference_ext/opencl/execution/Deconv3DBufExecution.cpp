// The native ConvTranspose3D execution of the OpenCL buffer backend: gather form, one launch per op.
#include "opencl/execution/Deconv3DBufExecution.hpp"

#include <cstdio>

#include "opencl/OpenCLTuning.hpp"

namespace MNN {
namespace OpenCL {
namespace {

void printDeconv3DReport();

Conv3DRunState& deconv3DState() {
    static Conv3DRunState state{"Deconv3D", "MNN_DECONV3D_PROBE", "MNN_DECONV3D_TIMING", printDeconv3DReport};
    return state;
}

void printDeconv3DReport() { std::fputs(formatTimingReport("Deconv3D", deconv3DState().table).c_str(), stderr); }

}  // namespace

Deconv3DBufExecution::Deconv3DBufExecution(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
                                           const Op* op, Backend* backend)
    : CommonExecution(backend, op) {
    mUnits.resize(1);
    Conv3DParams p;
    std::string why;
    // The output keeps the input's layout: packed to packed or planar to planar.
    if (!readOpenCLConv3DParams(op, inputs, outputs, &p, &why) ||
        isPackedTensor(inputs[0]) != isPackedTensor(outputs[0])) {
        mValid = false;
        return;
    }
    for (int i = 0; i < 3; ++i) {
        mKernel[i] = p.kernel[i];
        mStride[i] = p.stride[i];
        mPad[i] = p.pad[i];
    }
    mCout = p.outputCount;
    mCin = p.inputCount;
    if (!uploadConv3DResources(clBackend(), p, WeightOrder::InOutK, "Deconv3D", &mWeight, &mBias)) {
        mValid = false;
        return;
    }
    mPacked = build("deconv_3d_buf", "deconv_3d_buf_nc4dhw4");
    if (mPacked == nullptr) {
        mValid = false;
        return;
    }
    mPackedMax = clRuntime()->getMaxWorkGroupSize(mPacked);
    mPlanar = build("deconv_3d_buf", "deconv_3d_buf_nchw");
    if (mPlanar == nullptr) {
        mValid = false;
        return;
    }
    mPlanarMax = clRuntime()->getMaxWorkGroupSize(mPlanar);
    mUnits[0].kernel = mPacked;
    mMaxWorkGroup = mPackedMax;
}

Deconv3DBufExecution::~Deconv3DBufExecution() {
    const OpenCLSymbols* s = openclSymbols();
    if (s == nullptr) return;
    if (mBias != nullptr) s->clReleaseMemObject(mBias);
    if (mWeight != nullptr) s->clReleaseMemObject(mWeight);
}

ErrorCode Deconv3DBufExecution::onEncode(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) {
    const Tensor* in = inputs[0];
    const Tensor* out = outputs[0];
    const int cin = in->length(1), d = in->length(2), h = in->length(3), w = in->length(4);
    const int cout = out->length(1), od = out->length(2), oh = out->length(3), ow = out->length(4);
    mGlobal = {static_cast<uint32_t>(ow), static_cast<uint32_t>(od * oh), static_cast<uint32_t>(ceilDiv4(cout))};
    const bool packed = isPackedTensor(in);
    std::shared_ptr<KernelWrap> kernel = packed ? mPacked : mPlanar;
    mMaxWorkGroup = packed ? mPackedMax : mPlanarMax;

    KernelArgs args(kernel);
    for (uint32_t g : mGlobal) args.add(static_cast<cl_int>(g));
    args.add(openCLBuffer(in)).add(mWeight).add(mBias).add(openCLBuffer(out));
    if (packed) {
        for (int v : {ceilDiv4(cin), d, h, w, od, oh, ow}) args.add(static_cast<cl_int>(v));
    } else {
        for (int v : {cin, d, h, w, cout, od, oh, ow}) args.add(static_cast<cl_int>(v));
    }
    for (const int* v : {mKernel, mStride, mPad})
        for (int i = 0; i < 3; ++i) args.add(static_cast<cl_int>(v[i]));
    args.check("setArg Deconv3DBufExecution");

    mLocal = localWS3DDefault(mGlobal, mMaxWorkGroup, clRuntime(), kernel->name(), kernel,
                              clBackend()->getTuneLevel(), "deconv_3d_buf");
    mUnits = {{kernel, mGlobal, mLocal}};
    clBackend()->recordKernel3d(kernel, mGlobal, mLocal);
    return NO_ERROR;
}

ErrorCode Deconv3DBufExecution::onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) {
    const Tensor* out = outputs[0];
    const int32_t key[8] = {mCin, mCout, out->length(2), out->length(3), out->length(4),
                            mStride[0], mStride[1], mStride[2]};
    return runConv3DTimed(deconv3DState(), clBackend(), key, out,
                          [&]() { return CommonExecution::onExecute(inputs, outputs); });
}

namespace {

class Deconv3DBufCreator : public OpenCLBackend::Creator {
public:
    Execution* onCreate(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs, const MNN::Op* op,
                        Backend* backend) const override {
        return keepIfValid(new Deconv3DBufExecution(inputs, outputs, op, backend));
    }
};

}  // namespace

void ___OpenCLDeconv3DBufCreator__OpType_ConvTranspose3D__BUFFER__() {
    static Deconv3DBufCreator creator;
    OpenCLBackend::addCreator({OpType_ConvTranspose3D, BUFFER}, &creator);
}

}  // namespace OpenCL
}  // namespace MNN
