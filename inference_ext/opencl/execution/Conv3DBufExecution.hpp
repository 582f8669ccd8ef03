// The native Convolution3D execution of the OpenCL buffer backend (program "conv_3d_buf").
#pragma once

#include <vector>

#include "opencl/execution/Conv3DBufLaunch.hpp"

namespace MNN {
namespace OpenCL {

// Which convolutions read a planar producer in place, with the tiled kernel's planar form,
// instead of a packed copy of it. ByDevice (the default): on a GPU every one; on a CPU
// device only an input of at most four channels, because there the channel planes of a
// wider input fall on the same cache sets at the power-of-two extents networks use, and
// the conversion pass costs less than the misses. Always and Never serve tests and
// benchmarks; the mode counts for executions created after it is set.
enum class PlanarRead { ByDevice, Always, Never };
void setConv3DPlanarRead(PlanarRead mode);

class Conv3DBufExecution : public Conv3DBufLaunch {
public:
    Conv3DBufExecution(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs, const Op* op,
                       Backend* backend);
    // A planar input is read in place (the output stays packed) where the mode allows it.
    bool readsPlanarInput(int index) const override { return index == 0 && mReadsPlanar; }
    // True when the last encode read its input planar.
    bool readPlanar() const { return mPlanarRead; }

protected:
    ErrorCode onEncode(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override;

private:
    // The tiled variant for a planar input, built at its first use; null when it does not build.
    const Built* planarTiled(int variant);

    // Beside mKernels (conv_3d_buf_nc4dhw4, conv_3d_buf_nc4dhw4_t22, conv_3d_buf_nchw_in,
    // then conv_3d_buf_opt for each tile variant): the planar-input tiled kernels.
    Built mPlanarTiled[kConv3DTileVariants];
    bool mReadsPlanar = false;
    bool mPlanarRead = false;
};

// Registers the Convolution3D creator for buffer memory.
void ___OpenCLConv3DBufCreator__OpType_Convolution3D__BUFFER__();

}  // namespace OpenCL
}  // namespace MNN
