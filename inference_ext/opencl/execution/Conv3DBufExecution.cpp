// The native Convolution3D execution of the OpenCL buffer backend: one kernel launch per op.
#include "opencl/execution/Conv3DBufExecution.hpp"

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "opencl/OpenCLTuning.hpp"

namespace MNN {
namespace OpenCL {

bool readOpenCLConv3DParams(const Op* op, const std::vector<Tensor*>& inputs,
                            const std::vector<Tensor*>& outputs, Conv3DParams* p, std::string* why) {
    if (inputs.size() != 1 || outputs.size() != 1) {
        *why = "weights given as tensors";
        return false;
    }
    if (!readConv3DParams(op, inputs[0], outputs[0], p, why)) return false;
    if (outputs[0]->dimensions() != 5) {
        *why = "output is not 5-D";
        return false;
    }
    for (int i = 0; i < 3; ++i) {
        if (p->dilation[i] != 1) {
            *why = "dilation";
            return false;
        }
    }
    if (p->same || p->relu || p->relu6) {
        *why = p->same ? "SAME padding" : "fused activation";
        return false;
    }
    if (inputs[0]->length(0) != 1 || outputs[0]->length(0) != 1) {
        *why = "batch above 1";
        return false;
    }
    return true;
}

bool uploadConv3DResources(OpenCLBackend* backend, const Conv3DParams& p, WeightOrder order, const char* kind,
                           cl_mem* weight, cl_mem* bias) {
    const int kvol = p.kernel[0] * p.kernel[1] * p.kernel[2];
    const bool half = backend->halfStorage();
    const std::vector<uint8_t> w =
        toStorage(packConv3DWeights(p.weight, p.outputCount, p.inputCount, kvol, order), half);
    const std::vector<uint8_t> b = toStorage(packConv3DBias(p.bias, p.outputCount), half);
    const std::string wn = std::string(kind) + " weight buffer", bn = std::string(kind) + " bias buffer";
    *weight = backend->createUploaded(w.data(), w.size(), wn.c_str());
    if (*weight == nullptr) return false;
    *bias = backend->createUploaded(b.data(), b.size(), bn.c_str());
    return *bias != nullptr;
}

ErrorCode runConv3DTimed(Conv3DRunState& state, OpenCLBackend* backend, const int32_t key[8], const Tensor* output,
                         const std::function<ErrorCode()>& enqueue) {
    const bool probe = cachedSwitch(state.probe, state.probeVar);
    const bool timing = cachedSwitch(state.timing, state.timingVar);
    const OpenCLSymbols* s = openclSymbols();
    cl_command_queue queue = backend->getOpenCLRuntime()->commandQueue();
    s->clRetainCommandQueue(queue);
    std::clock_t t0 = 0;
    if (timing) {
        s->clFinish(queue);
        t0 = std::clock();
    }
    const ErrorCode status = enqueue();
    if (timing) {
        s->clFinish(queue);
        const std::clock_t t1 = std::clock();
        Conv3DShapeKey k;
        for (int i = 0; i < 8; ++i) k.v[i] = key[i];
        Conv3DTiming& entry = state.table[k];
        entry.calls += 1;
        entry.totalUs += clockMicros(t0, t1);
        if (!state.registered) {
            state.registered = true;
            std::atexit(state.report);
        }
    }
    if (probe) {
        const size_t bytes = static_cast<size_t>(TensorUtils::getRawElements(output)) * backend->elementBytes(output);
        const size_t n = probeReadBytes(bytes);
        uint8_t raw[32] = {0};
        cl_int ret = CL_SUCCESS;
        if (n > 0) {
            ret = s->clEnqueueReadBuffer(queue, openCLBuffer(output), CL_TRUE, 0, n, raw, 0, nullptr, nullptr);
        }
        const std::vector<float> values = decodeProbe(raw, ret == CL_SUCCESS ? n : 0, backend->halfStorage());
        std::fputs(formatProbeLine(state.kind, key, ret, values).c_str(), stderr);
    }
    s->clReleaseCommandQueue(queue);
    return status;
}

namespace {

PlanarRead g_planarRead = PlanarRead::ByDevice;

bool readsPlanarUnder(PlanarRead mode, bool cpuDevice, int inputChannels) {
    if (mode != PlanarRead::ByDevice) return mode == PlanarRead::Always;
    return !cpuDevice || inputChannels <= 4;
}

void printConv3DReport();

Conv3DRunState& conv3DState() {
    static Conv3DRunState state{"Conv3D", "MNN_CONV3D_PROBE", "MNN_CONV3D_TIMING", printConv3DReport};
    return state;
}

void printConv3DReport() { std::fputs(formatTimingReport("Conv3D", conv3DState().table).c_str(), stderr); }

}  // namespace

void setConv3DPlanarRead(PlanarRead mode) { g_planarRead = mode; }

bool Conv3DBufExecution::buildOne(const char* name, const std::set<std::string>& options,
                                  std::shared_ptr<KernelWrap>* kernel, uint32_t* maxWorkGroup) {
    *kernel = build("conv_3d_buf", name, options);
    if (*kernel == nullptr) {
        mValid = false;
        return false;
    }
    *maxWorkGroup = clRuntime()->getMaxWorkGroupSize(*kernel);
    return true;
}

Conv3DBufExecution::Conv3DBufExecution(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
                                       const Op* op, Backend* backend)
    : CommonExecution(backend, op) {
    mUnits.resize(1);
    Conv3DParams p;
    std::string why;
    // The kernels write packed output only.
    if (!readOpenCLConv3DParams(op, inputs, outputs, &p, &why) || !isPackedTensor(outputs[0])) {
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
    // A weight or bias that did not reach the device would run as garbage: leave the op to the CPU.
    if (!uploadConv3DResources(clBackend(), p, WeightOrder::OutInK, "Conv3D", &mWeight, &mBias)) {
        mValid = false;
        return;
    }
    if (!buildOne("conv_3d_buf_nc4dhw4", {}, &mPlain, &mPlainMax)) return;
    if (!buildOne("conv_3d_buf_nc4dhw4_t22", {}, &mT22, &mT22Max)) return;
    if (!buildOne("conv_3d_buf_nchw_in", {}, &mNchwIn, &mNchwInMax)) return;
    for (Tiled& t : mTiled) {
        const std::set<std::string> options = {"-DTW=" + std::to_string(t.tw), "-DTH=" + std::to_string(t.th),
                                               "-DTOC=1"};
        if (!buildOne("conv_3d_buf_opt", options, &t.kernel, &t.maxWorkGroup)) return;
    }
    mUnits[0].kernel = mPlain;
    mMaxWorkGroup = mPlainMax;
    // A planar form that does not build leaves the conversion in front of the op.
    const Tensor* out = outputs[0];
    const int64_t volume = static_cast<int64_t>(out->length(2)) * out->length(3) * out->length(4);
    mReadsPlanar = readsPlanarUnder(g_planarRead, clRuntime()->isCpuDevice(), mCin) &&
                   planarTiled(chooseConv3DTile(volume).variant) != nullptr;
}

const Conv3DBufExecution::Tiled* Conv3DBufExecution::planarTiled(int variant) {
    Tiled& t = mPlanarTiled[variant];
    if (t.kernel == nullptr) {
        t.kernel = build("conv_3d_buf", "conv_3d_buf_opt",
                         {"-DTW=" + std::to_string(t.tw), "-DTH=" + std::to_string(t.th), "-DTOC=1", "-DPLANAR_IN"});
        if (t.kernel == nullptr) return nullptr;
        t.maxWorkGroup = clRuntime()->getMaxWorkGroupSize(t.kernel);
    }
    return &t;
}

Conv3DBufExecution::~Conv3DBufExecution() {
    const OpenCLSymbols* s = openclSymbols();
    if (s == nullptr) return;
    if (mBias != nullptr) s->clReleaseMemObject(mBias);
    if (mWeight != nullptr) s->clReleaseMemObject(mWeight);
}

ErrorCode Conv3DBufExecution::onEncode(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) {
    const Tensor* in = inputs[0];
    const Tensor* out = outputs[0];
    const int cin = in->length(1), d = in->length(2), h = in->length(3), w = in->length(4);
    const int cout = out->length(1), od = out->length(2), oh = out->length(3), ow = out->length(4);
    const uint32_t blocks = static_cast<uint32_t>(ceilDiv4(cout));
    mGlobal = {static_cast<uint32_t>(ow), static_cast<uint32_t>(od * oh), blocks};

    // The backend hands this execution whole tensors, never partial views, so a
    // planar input is read in place as a one-region view of its own buffer.
    PlanarViewFacts facts;
    facts.isVirtual = true;
    facts.regionCount = 1;
    facts.hasOrigin = facts.originOnDevice = true;
    facts.originPacked = isPackedTensor(in);
    const bool planar = readsPlanarOrigin(facts);

    static int s_notile = -1, s_legacy = -1;
    const bool notile = cachedSwitch(s_notile, "MNN_CONV3D_NOTILE");
    const bool legacy = cachedSwitch(s_legacy, "MNN_CONV3D_LEGACY");

    std::shared_ptr<KernelWrap> kernel;
    bool tuned = true;
    const char* info = "setArg Conv3DBufExecution";
    const Conv3DTile tile = chooseConv3DTile(static_cast<int64_t>(od) * oh * ow);
    // A planar input is read by the tiled kernel built for it, or where that cannot
    // be (legacy switch, a failed build) by the one-vector-per-item planar kernel.
    const Tiled* tiled = planar ? (legacy ? nullptr : planarTiled(tile.variant)) : &mTiled[tile.variant];
    mPlanarRead = planar;
    if (planar && tiled == nullptr) {
        kernel = mNchwIn;
        mMaxWorkGroup = mNchwInMax;
    } else if (legacy && !planar) {
        if (ow > 1 && !notile) {
            kernel = mT22;
            mMaxWorkGroup = mT22Max;
            mGlobal = {static_cast<uint32_t>((ow + 1) / 2), static_cast<uint32_t>((oh + 1) / 2 * od), blocks};
        } else {
            kernel = mPlain;
            mMaxWorkGroup = mPlainMax;
        }
    } else {
        const Tiled& t = *tiled;
        kernel = t.kernel;
        mMaxWorkGroup = t.maxWorkGroup;
        mGlobal = {static_cast<uint32_t>((ow + t.tw - 1) / t.tw), static_cast<uint32_t>((oh + t.th - 1) / t.th * od),
                   blocks};
        mLocal = fitLaunchLocal({tile.local[0], tile.local[1], tile.local[2]}, clRuntime(), kernel);
        tuned = false;
        info = "setArg Conv3DBufExecution opt";
    }

    KernelArgs args(kernel);
    for (uint32_t g : mGlobal) args.add(static_cast<cl_int>(g));
    args.add(openCLBuffer(in)).add(mWeight).add(mBias).add(openCLBuffer(out));
    args.add(static_cast<cl_int>(planar ? cin : ceilDiv4(cin)));
    for (int v : {d, h, w, od, oh, ow}) args.add(static_cast<cl_int>(v));
    for (const int* v : {mKernel, mStride, mPad})
        for (int i = 0; i < 3; ++i) args.add(static_cast<cl_int>(v[i]));
    args.check(info);

    if (tuned) {
        mLocal = localWS3DDefault(mGlobal, mMaxWorkGroup, clRuntime(), kernel->name(), kernel,
                                  clBackend()->getTuneLevel(), "conv_3d_buf");
    }
    mUnits = {{kernel, mGlobal, mLocal}};
    clBackend()->recordKernel3d(kernel, mGlobal, mLocal);
    return NO_ERROR;
}

ErrorCode Conv3DBufExecution::onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) {
    const Tensor* out = outputs[0];
    const int32_t key[8] = {mCin, mCout, out->length(2), out->length(3), out->length(4),
                            mStride[0], mStride[1], mStride[2]};
    return runConv3DTimed(conv3DState(), clBackend(), key, out,
                          [&]() { return CommonExecution::onExecute(inputs, outputs); });
}

namespace {

class Conv3DBufCreator : public OpenCLBackend::Creator {
public:
    Execution* onCreate(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs, const MNN::Op* op,
                        Backend* backend) const override {
        return keepIfValid(new Conv3DBufExecution(inputs, outputs, op, backend));
    }
};

}  // namespace

void ___OpenCLConv3DBufCreator__OpType_Convolution3D__BUFFER__() {
    static Conv3DBufCreator creator;
    OpenCLBackend::addCreator({OpType_Convolution3D, BUFFER}, &creator);
}

}  // namespace OpenCL
}  // namespace MNN
