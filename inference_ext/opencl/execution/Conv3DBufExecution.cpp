// The native Convolution3D execution of the OpenCL buffer backend: one kernel launch per op.
#include "opencl/execution/Conv3DBufExecution.hpp"

#include <set>
#include <string>

#include "opencl/OpenCLTuning.hpp"

namespace MNN {
namespace OpenCL {
namespace {

// Indices into the built kernels; the tiled kernels follow in the order of the tile variants.
enum { kPlain, kT22, kNchwIn, kTiled };

Conv3DBufLaunch::KernelSpec tiledKernel(int variant, bool planarInput) {
    const Conv3DTile tile = conv3DTileVariant(variant);
    std::set<std::string> options = {"-DTW=" + std::to_string(tile.tw), "-DTH=" + std::to_string(tile.th), "-DTOC=1"};
    if (planarInput) options.insert("-DPLANAR_IN");
    return {"conv_3d_buf_opt", options};
}

std::vector<Conv3DBufLaunch::KernelSpec> convKernels() {
    std::vector<Conv3DBufLaunch::KernelSpec> k = {
        {"conv_3d_buf_nc4dhw4", {}}, {"conv_3d_buf_nc4dhw4_t22", {}}, {"conv_3d_buf_nchw_in", {}}};
    for (int v = 0; v < kConv3DTileVariants; ++v) k.push_back(tiledKernel(v, false));
    return k;
}

PlanarRead g_planarRead = PlanarRead::ByDevice;

bool readsPlanarUnder(PlanarRead mode, bool cpuDevice, int inputChannels) {
    if (mode != PlanarRead::ByDevice) return mode == PlanarRead::Always;
    return !cpuDevice || inputChannels <= 4;
}

// The kernels write packed output only.
bool packedOutput(const Tensor*, const Tensor* output) { return isPackedTensor(output); }

}  // namespace

void setConv3DPlanarRead(PlanarRead mode) { g_planarRead = mode; }

Conv3DBufExecution::Conv3DBufExecution(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
                                       const Op* op, Backend* backend)
    : Conv3DBufLaunch(inputs, outputs, op, backend, Conv3DKind::Conv, packedOutput, convKernels()) {
    if (!mValid) return;
    // A planar form that does not build leaves the conversion in front of the op.
    const Tensor* out = outputs[0];
    const int64_t volume = static_cast<int64_t>(out->length(2)) * out->length(3) * out->length(4);
    mReadsPlanar = readsPlanarUnder(g_planarRead, clRuntime()->isCpuDevice(), mCin) &&
                   planarTiled(chooseConv3DTile(volume).variant) != nullptr;
}

const Conv3DBufLaunch::Built* Conv3DBufExecution::planarTiled(int variant) {
    Built& t = mPlanarTiled[variant];
    if (t.kernel == nullptr) t = buildKernel(tiledKernel(variant, true));
    return t.kernel != nullptr ? &t : nullptr;
}

ErrorCode Conv3DBufExecution::onEncode(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) {
    const Tensor* in = inputs[0];
    const Extents e = extentsOf(in, outputs[0]);
    const uint32_t blocks = static_cast<uint32_t>(ceilDiv4(e.cout));
    std::vector<uint32_t> global = {static_cast<uint32_t>(e.ow), static_cast<uint32_t>(e.od * e.oh), blocks};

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

    const Built* kernel = nullptr;
    std::vector<uint32_t> local;  // empty: the library's tuned choice
    const char* info = "setArg Conv3DBufExecution";
    const Conv3DTile tile = chooseConv3DTile(static_cast<int64_t>(e.od) * e.oh * e.ow);
    // A planar input is read by the tiled kernel built for it, or where that cannot
    // be (legacy switch, a failed build) by the one-vector-per-item planar kernel.
    const Built* tiled = planar ? (legacy ? nullptr : planarTiled(tile.variant)) : &mKernels[kTiled + tile.variant];
    mPlanarRead = planar;
    if (planar && tiled == nullptr) {
        kernel = &mKernels[kNchwIn];
    } else if (legacy && !planar) {
        kernel = &mKernels[kPlain];
        if (e.ow > 1 && !notile) {
            kernel = &mKernels[kT22];
            global = {static_cast<uint32_t>((e.ow + 1) / 2), static_cast<uint32_t>((e.oh + 1) / 2 * e.od), blocks};
        }
    } else {
        kernel = tiled;
        global = {static_cast<uint32_t>((e.ow + tile.tw - 1) / tile.tw),
                  static_cast<uint32_t>((e.oh + tile.th - 1) / tile.th * e.od), blocks};
        local = fitLaunchLocal({tile.local[0], tile.local[1], tile.local[2]}, clRuntime(), kernel->kernel);
        info = "setArg Conv3DBufExecution opt";
    }
    return encodeLaunch(*kernel, global, local, in, outputs[0],
                        {planar ? e.cin : ceilDiv4(e.cin), e.d, e.h, e.w, e.od, e.oh, e.ow}, info);
}

void ___OpenCLConv3DBufCreator__OpType_Convolution3D__BUFFER__() {
    addConv3DBufCreator<Conv3DBufExecution>(OpType_Convolution3D);
}

}  // namespace OpenCL
}  // namespace MNN
