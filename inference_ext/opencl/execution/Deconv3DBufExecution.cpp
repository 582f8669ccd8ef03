// The native ConvTranspose3D execution of the OpenCL buffer backend: gather form, one launch per op.
#include "opencl/execution/Deconv3DBufExecution.hpp"

namespace MNN {
namespace OpenCL {
namespace {

// The output keeps the input's layout: packed to packed or planar to planar.
bool sameLayout(const Tensor* input, const Tensor* output) { return isPackedTensor(input) == isPackedTensor(output); }

}  // namespace

// Kernel 0 reads and writes packed tensors, kernel 1 planar ones.
Deconv3DBufExecution::Deconv3DBufExecution(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
                                           const Op* op, Backend* backend)
    : Conv3DBufLaunch(inputs, outputs, op, backend, Conv3DKind::Deconv, sameLayout,
                      {{"deconv_3d_buf_nc4dhw4", {}}, {"deconv_3d_buf_nchw", {}}}) {}

ErrorCode Deconv3DBufExecution::onEncode(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) {
    const Tensor* in = inputs[0];
    const Tensor* out = outputs[0];
    const Extents e = extentsOf(in, out);
    const std::vector<uint32_t> global = {static_cast<uint32_t>(e.ow), static_cast<uint32_t>(e.od * e.oh),
                                          static_cast<uint32_t>(ceilDiv4(e.cout))};
    const char* info = "setArg Deconv3DBufExecution";
    if (isPackedTensor(in)) {
        return encodeLaunch(mKernels[0], global, {}, in, out, {ceilDiv4(e.cin), e.d, e.h, e.w, e.od, e.oh, e.ow},
                            info);
    }
    return encodeLaunch(mKernels[1], global, {}, in, out, {e.cin, e.d, e.h, e.w, e.cout, e.od, e.oh, e.ow}, info);
}

void ___OpenCLDeconv3DBufCreator__OpType_ConvTranspose3D__BUFFER__() {
    addConv3DBufCreator<Deconv3DBufExecution>(OpType_ConvTranspose3D);
}

}  // namespace OpenCL
}  // namespace MNN
