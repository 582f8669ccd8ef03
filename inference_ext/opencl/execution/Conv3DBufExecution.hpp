// The native Convolution3D execution of the OpenCL buffer backend (program "conv_3d_buf"),
// and the weight upload, timing and probe it shares with the transposed convolution.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "core/Conv3DParams.hpp"
#include "opencl/execution/CommonExecution.hpp"
#include "opencl/execution/Conv3DBufCommon.hpp"

namespace MNN {
namespace OpenCL {

// The parameters an OpenCL 3-D convolution runs with, or false (with a reason)
// for an op it must leave to the CPU: dilation, grouping, SAME padding, a fused
// activation or a batch above 1, none of which its kernels honour.
bool readOpenCLConv3DParams(const Op* op, const std::vector<Tensor*>& inputs,
                            const std::vector<Tensor*>& outputs, Conv3DParams* params, std::string* why);

// Packs the weights (in the op's order) and the bias, converts them to the
// backend's storage type and uploads them. False, after the failure has been
// reported as "write <kind> weight buffer" or "write <kind> bias buffer", when
// either buffer could not be created or written.
bool uploadConv3DResources(OpenCLBackend* backend, const Conv3DParams& p, WeightOrder order, const char* kind,
                           cl_mem* weight, cl_mem* bias);

// The process-wide switches and timing table of one kind of 3-D convolution.
struct Conv3DRunState {
    const char* kind;       // "Conv3D" or "Deconv3D"
    const char* probeVar;   // e.g. MNN_CONV3D_PROBE
    const char* timingVar;  // e.g. MNN_CONV3D_TIMING
    void (*report)();       // prints the table at exit
    Conv3DRunState(const char* k, const char* p, const char* t, void (*r)())
        : kind(k), probeVar(p), timingVar(t), report(r) {}
    int probe = -1;
    int timing = -1;
    bool registered = false;
    Conv3DTimingTable table;
};

// Runs `enqueue` inside the timing and probe switches of `state`; key is
// (Cin, Cout, Do, Ho, Wo, sd, sh, sw). Returns the status of `enqueue`.
ErrorCode runConv3DTimed(Conv3DRunState& state, OpenCLBackend* backend, const int32_t key[8], const Tensor* output,
                         const std::function<ErrorCode()>& enqueue);

// Which convolutions read a planar producer in place, with the tiled kernel's planar form,
// instead of a packed copy of it. ByDevice (the default): on a GPU every one; on a CPU
// device only an input of at most four channels, because there the channel planes of a
// wider input fall on the same cache sets at the power-of-two extents networks use, and
// the conversion pass costs less than the misses. Always and Never serve tests and
// benchmarks; the mode counts for executions created after it is set.
enum class PlanarRead { ByDevice, Always, Never };
void setConv3DPlanarRead(PlanarRead mode);

class Conv3DBufExecution : public CommonExecution {
public:
    Conv3DBufExecution(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs, const Op* op,
                       Backend* backend);
    ~Conv3DBufExecution() override;
    ErrorCode onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override;
    // A planar input is read in place (the output stays packed) where the mode allows it.
    bool readsPlanarInput(int index) const override { return index == 0 && mReadsPlanar; }
    // True when the last encode read its input planar.
    bool readPlanar() const { return mPlanarRead; }

protected:
    ErrorCode onEncode(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override;

private:
    struct Tiled {
        std::shared_ptr<KernelWrap> kernel;
        int tw, th;
        uint32_t maxWorkGroup;
    };
    // The tiled variant for a planar input, built at its first use; null when it does not build.
    const Tiled* planarTiled(int variant);
    // Builds a kernel and its work-group limit; false marks the execution invalid.
    bool buildOne(const char* name, const std::set<std::string>& options, std::shared_ptr<KernelWrap>* kernel,
                  uint32_t* maxWorkGroup);

    int mKernel[3] = {1, 1, 1}, mStride[3] = {1, 1, 1}, mPad[3] = {0, 0, 0};
    int mCout = 0, mCin = 0;
    cl_mem mWeight = nullptr, mBias = nullptr;
    std::shared_ptr<KernelWrap> mPlain, mT22, mNchwIn;
    uint32_t mPlainMax = 1, mT22Max = 1, mNchwInMax = 1;
    Tiled mTiled[3] = {{nullptr, 4, 2, 1}, {nullptr, 2, 2, 1}, {nullptr, 1, 1, 1}};
    Tiled mPlanarTiled[3] = {{nullptr, 4, 2, 1}, {nullptr, 2, 2, 1}, {nullptr, 1, 1, 1}};
    bool mReadsPlanar = false;
    bool mPlanarRead = false;
    std::vector<uint32_t> mGlobal{1, 1, 1}, mLocal{1, 1, 1};
    uint32_t mMaxWorkGroup = 1;
};

// Registers the Convolution3D creator for buffer memory.
void ___OpenCLConv3DBufCreator__OpType_Convolution3D__BUFFER__();

}  // namespace OpenCL
}  // namespace MNN
