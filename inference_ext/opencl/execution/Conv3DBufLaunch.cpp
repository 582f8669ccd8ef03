// The host side of the OpenCL 3-D convolutions: parameters, weight upload, launch, timing and probe.
#include "opencl/execution/Conv3DBufLaunch.hpp"

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "core/Conv3DParams.hpp"
#include "opencl/OpenCLTuning.hpp"

namespace MNN {
namespace OpenCL {
namespace {

// The parameters an OpenCL 3-D convolution runs with, or false (with a reason)
// for an op it must leave to the CPU.
bool readOpenCLConv3DParams(const Op* op, const std::vector<Tensor*>& inputs,
                            const std::vector<Tensor*>& outputs, Conv3DParams* p, std::string* why) {
    // An op with more than one input (weights and bias given as tensors) is refused, and so is one
    // without exactly one output, both under the same reason.
    if (inputs.size() != 1 || outputs.size() != 1) {
        *why = "weights given as tensors";
        return false;
    }
    // readConv3DParams fills p and why itself, so its refusal is passed on unchanged and no check
    // below runs.
    if (!readConv3DParams(op, inputs[0], outputs[0], p, why)) return false;
    if (outputs[0]->dimensions() != 5) {
        *why = "output is not 5-D";
        return false;
    }
    // Every one of the three axes must have dilation 1; the first axis that does not ends the
    // check.
    for (int i = 0; i < 3; ++i) {
        if (p->dilation[i] != 1) {
            *why = "dilation";
            return false;
        }
    }
    // When SAME padding and an activation are both set, the reason given is SAME padding.
    if (p->same || p->relu || p->relu6) {
        *why = p->same ? "SAME padding" : "fused activation";
        return false;
    }
    // Dimension 0 of both tensors is the batch, and only 1 is accepted on either side.
    if (inputs[0]->length(0) != 1 || outputs[0]->length(0) != 1) {
        *why = "batch above 1";
        return false;
    }
    return true;
}

// What sets one kind apart, with its process-wide switch caches and timing table.
struct KindState {
    const char* name;       // in the upload reports, the timing report and the probe line
    const char* program;
    WeightOrder order;      // of the op's weight array
    const char* probeVar;   // e.g. MNN_CONV3D_PROBE
    const char* timingVar;  // e.g. MNN_CONV3D_TIMING
    void (*report)();       // prints the timing table at exit
    int probe;              // switch caches: -1 until read
    int timing;
    bool registered;        // the report is registered with atexit
    Conv3DTimingTable table;
};

template <Conv3DKind K>
void printReport();

// The two states are function-local statics, built on the first call and then shared by every
// execution of a kind, so the switches are read once per process and one table gathers all
// timings; any kind but Conv gets the deconvolution state.
KindState& stateOf(Conv3DKind kind) {
    static KindState conv{"Conv3D",          "conv_3d_buf", WeightOrder::OutInK, "MNN_CONV3D_PROBE",
                          "MNN_CONV3D_TIMING", printReport<Conv3DKind::Conv>, -1, -1, false, {}};
    static KindState deconv{"Deconv3D",          "deconv_3d_buf", WeightOrder::InOutK, "MNN_DECONV3D_PROBE",
                            "MNN_DECONV3D_TIMING", printReport<Conv3DKind::Deconv>, -1, -1, false, {}};
    return kind == Conv3DKind::Conv ? conv : deconv;
}

// A template per kind gives atexit a plain function without arguments that still knows which table
// to print.
template <Conv3DKind K>
void printReport() {
    const KindState& state = stateOf(K);
    std::fputs(formatTimingReport(state.name, state.table).c_str(), stderr);
}

// Packs the weights and the bias, converts them to the backend's storage type and uploads
// them; false, after the failure has been reported, when either did not reach the device.
bool uploadConv3DResources(OpenCLBackend* backend, const Conv3DParams& p, const KindState& kind, cl_mem* weight,
                           cl_mem* bias) {
    // The weights are packed per output and input channel over the whole kernel volume, e.g. 27
    // taps for a 3x3x3 kernel.
    const int kvol = p.kernel[0] * p.kernel[1] * p.kernel[2];
    const bool half = backend->halfStorage();
    // The packing follows the kind's weight order (OutInK for Conv, InOutK for Deconv), and the
    // result is converted to half only when the backend stores half.
    const std::vector<uint8_t> w =
        toStorage(packConv3DWeights(p.weight, p.outputCount, p.inputCount, kvol, kind.order), half);
    const std::vector<uint8_t> b = toStorage(packConv3DBias(p.bias, p.outputCount), half);
    const std::string wn = std::string(kind.name) + " weight buffer", bn = std::string(kind.name) + " bias buffer";
    *weight = backend->createUploaded(w.data(), w.size(), wn.c_str());
    // The bias is not uploaded when the weight failed; when only the bias fails, *weight stays set
    // and the destructor releases it.
    if (*weight == nullptr) return false;
    *bias = backend->createUploaded(b.data(), b.size(), bn.c_str());
    return *bias != nullptr;
}

// Reads the first bytes of the output back and prints the probe line.
void printProbe(const KindState& kind, OpenCLBackend* backend, cl_command_queue queue, const int32_t key[8],
                const Tensor* output) {
    // bytes is the whole output in storage size: raw elements times the bytes of one element.
    const size_t bytes = static_cast<size_t>(TensorUtils::getRawElements(output)) * backend->elementBytes(output);
    const size_t n = probeReadBytes(bytes);
    // Zero-filled so that nothing read leaves defined bytes; the read below is blocking (CL_TRUE),
    // so raw is complete before it is decoded.
    uint8_t raw[32] = {0};
    cl_int ret = CL_SUCCESS;
    if (n > 0) {
        ret = openclSymbols()->clEnqueueReadBuffer(queue, openCLBuffer(output), CL_TRUE, 0, n, raw, 0, nullptr,
                                                   nullptr);
    }
    // A failed read is decoded as zero bytes, and its error code still goes into the probe line.
    const std::vector<float> values = decodeProbe(raw, ret == CL_SUCCESS ? n : 0, backend->halfStorage());
    std::fputs(formatProbeLine(kind.name, key, ret, values).c_str(), stderr);
}

}  // namespace

Conv3DBufLaunch::Conv3DBufLaunch(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
                                 const Op* op, Backend* backend, Conv3DKind kind,
                                 bool (*layoutFits)(const Tensor* input, const Tensor* output),
                                 const std::vector<KernelSpec>& kernels)
    : CommonExecution(backend, op), mKind(kind) {
    // The one unit exists before any check can fail, so an invalid execution still has mUnits[0].
    mUnits.resize(1);
    Conv3DParams p;
    std::string why;
    // layoutFits is only asked once the parameters were read, so it never sees a refused op.
    if (!readOpenCLConv3DParams(op, inputs, outputs, &p, &why) || !layoutFits(inputs[0], outputs[0])) {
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
    // Uploading comes before building, so a failed upload leaves mKernels empty.
    if (!uploadConv3DResources(clBackend(), p, stateOf(kind), &mWeight, &mBias)) {
        mValid = false;
        return;
    }
    // Kernels keep the order of `kernels`, which subclasses index by position; the first build
    // that fails stops the loop.
    for (const KernelSpec& spec : kernels) {
        mKernels.push_back(buildKernel(spec));
        if (mKernels.back().kernel == nullptr) {
            mValid = false;
            return;
        }
    }
    // The unit starts with the first kernel; encodeLaunch replaces the unit at each encode.
    mUnits[0].kernel = mKernels.front().kernel;
}

Conv3DBufLaunch::~Conv3DBufLaunch() {
    // Without the OpenCL symbols nothing can be released, so the buffers are left as they are.
    const OpenCLSymbols* s = openclSymbols();
    if (s == nullptr) return;
    if (mBias != nullptr) s->clReleaseMemObject(mBias);
    if (mWeight != nullptr) s->clReleaseMemObject(mWeight);
}

Conv3DBufLaunch::Built Conv3DBufLaunch::buildKernel(const KernelSpec& spec) const {
    Built b;
    b.kernel = build(stateOf(mKind).program, spec.name, spec.options);
    // A failed build keeps maxWorkGroup at 1.
    if (b.kernel != nullptr) b.maxWorkGroup = clRuntime()->getMaxWorkGroupSize(b.kernel);
    return b;
}

// For a 1x8x16x32x32 input the input half is cin 8, d 16, h 32, w 32.
Conv3DBufLaunch::Extents Conv3DBufLaunch::extentsOf(const Tensor* in, const Tensor* out) {
    return {in->length(1),  in->length(2),  in->length(3),  in->length(4),
            out->length(1), out->length(2), out->length(3), out->length(4)};
}

ErrorCode Conv3DBufLaunch::encodeLaunch(const Built& built, const std::vector<uint32_t>& global,
                                        std::vector<uint32_t> local, const Tensor* in, const Tensor* out,
                                        std::initializer_list<int> shape, const char* info) {
    const std::shared_ptr<KernelWrap>& kernel = built.kernel;
    KernelArgs args(kernel);
    // The global sizes come first, so every kernel finds its range bounds in its first arguments.
    for (uint32_t g : global) args.add(static_cast<cl_int>(g));
    args.add(openCLBuffer(in)).add(mWeight).add(mBias).add(openCLBuffer(out));
    for (int v : shape) args.add(static_cast<cl_int>(v));
    // Nine ints follow the buffers and shape: the kernel extent, then the stride, then the pad,
    // each on three axes.
    for (const int* v : {mKernel, mStride, mPad})
        for (int i = 0; i < 3; ++i) args.add(static_cast<cl_int>(v[i]));
    args.check(info);

    // `local` arrives by value so that it can be filled in here without touching the caller's
    // vector.
    if (local.empty()) {
        local = localWS3DDefault(global, built.maxWorkGroup, clRuntime(), kernel->name(), kernel,
                                 clBackend()->getTuneLevel(), stateOf(mKind).program);
    }
    // Assigning the whole vector leaves exactly one unit, whatever an earlier encode set.
    mUnits = {{kernel, global, local}};
    clBackend()->recordKernel3d(kernel, global, local);
    return NO_ERROR;
}

ErrorCode Conv3DBufLaunch::onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) {
    const Tensor* out = outputs[0];
    // The shape key, e.g. {8, 16, 16, 32, 32, 1, 1, 1} for 8 in and 16 out channels, a 16x32x32
    // output and stride 1.
    const int32_t key[8] = {mCin, mCout, out->length(2), out->length(3), out->length(4),
                            mStride[0], mStride[1], mStride[2]};
    KindState& state = stateOf(mKind);
    const bool probe = cachedSwitch(state.probe, state.probeVar);
    const bool timing = cachedSwitch(state.timing, state.timingVar);
    const OpenCLSymbols* s = openclSymbols();
    cl_command_queue queue = clRuntime()->commandQueue();
    // The queue is retained for the length of the execution and of the probe read, and released at
    // the end.
    s->clRetainCommandQueue(queue);
    std::clock_t t0 = 0;
    // Finishing the queue first keeps earlier queued work out of the interval; finishing after the
    // launch makes the interval cover this op's kernel.
    if (timing) {
        s->clFinish(queue);
        t0 = std::clock();
    }
    const ErrorCode status = CommonExecution::onExecute(inputs, outputs);
    if (timing) {
        s->clFinish(queue);
        const std::clock_t t1 = std::clock();
        Conv3DShapeKey k;
        for (int i = 0; i < 8; ++i) k.v[i] = key[i];
        // Executions of the same shape key add their calls and microseconds to one entry.
        Conv3DTiming& entry = state.table[k];
        entry.calls += 1;
        entry.totalUs += clockMicros(t0, t1);
        // registered makes the report go to atexit only once per kind, however many executions are
        // timed.
        if (!state.registered) {
            state.registered = true;
            std::atexit(state.report);
        }
    }
    // The probe runs after the timing, so its read-back falls outside the timed interval.
    if (probe) printProbe(state, clBackend(), queue, key, out);
    s->clReleaseCommandQueue(queue);
    return status;
}

}  // namespace OpenCL
}  // namespace MNN
