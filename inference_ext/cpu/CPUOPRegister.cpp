// The one list of CPU op registrations, called once by the library's one-time registration.
#include "cpu/CPUBackend.hpp"

namespace MNN {

// Each registration function lives in its op's unit. A declared function with no definition fails
// at link time.
extern void ___CPUInputCreator__OpType_Input__();
extern void ___CPUConvertTensorCreator__OpType_ConvertTensor__();
extern void ___CPUReshapeCreator__OpType_Reshape__();
extern void ___CPULayerNormCreator__OpType_LayerNorm__();
extern void ___CPUScaleCreator__OpType_Scale__();
extern void ___CPUReluCreator__OpType_ReLU__();
extern void ___CPUConcatCreator__OpType_Concat__();
extern void ___CPUBinaryCreator__OpType_BinaryOp__();
extern void ___CPUSelectCreator__OpType_Select__();
extern void ___CPUConvolution3DCreator__OpType_Convolution3D__();
// This one is written out in CPUDeconvolution3D.cpp. Its creator is a function-local static, so
// the pointer given to addCreator stays valid for the process.
extern void ___CPUDeconvolution3DCreator__OpType_ConvTranspose3D__();
extern void ___CPUIm2Col3DCreator__GeometryOp_Im2Col3D__();
extern void ___CPUMatMulCreator__GeometryOp_MatMul__();
extern void ___CPUMatMulTransACreator__GeometryOp_MatMulTransA__();
extern void ___CPUCol2Im3DCreator__GeometryOp_Col2Im3D__();

// An op type's creator exists on the CPU backend only if its function is both declared above and
// called here. The list keys some creators by OpType and others by GeometryOp.
void registerCPUOps() {
    ___CPUInputCreator__OpType_Input__();
    ___CPUConvertTensorCreator__OpType_ConvertTensor__();
    ___CPUReshapeCreator__OpType_Reshape__();
    ___CPULayerNormCreator__OpType_LayerNorm__();
    ___CPUScaleCreator__OpType_Scale__();
    ___CPUReluCreator__OpType_ReLU__();
    ___CPUConcatCreator__OpType_Concat__();
    ___CPUBinaryCreator__OpType_BinaryOp__();
    ___CPUSelectCreator__OpType_Select__();
    ___CPUConvolution3DCreator__OpType_Convolution3D__();
    ___CPUDeconvolution3DCreator__OpType_ConvTranspose3D__();
    ___CPUIm2Col3DCreator__GeometryOp_Im2Col3D__();
    ___CPUMatMulCreator__GeometryOp_MatMul__();
    ___CPUMatMulTransACreator__GeometryOp_MatMulTransA__();
    ___CPUCol2Im3DCreator__GeometryOp_Col2Im3D__();
}

}  // namespace MNN
