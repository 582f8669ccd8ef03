// The lowering of 3D convolutions into im2col / matrix product / col2im steps, and its op types.
#pragma once

#include <cstdint>

#include "core/Conv3DParams.hpp"

namespace MNN {

// Op types of the lowered steps (outside the model format's range). Each
// lowered op carries a Convolution3D parameter whose common table holds the
// resolved kernels, strides, dilations, six pads and the activation flags.
enum GeometryOpType : int {
    // (N, Cin, D, H, W) -> columns (N, Cin*kD*kH*kW, d, Ho, Wo) for the output
    // depths d0 .. d0 + d - 1 (d0 carried as the first output pad)
    GeometryOp_Im2Col3D = 0x10001,
    // weights A (M, K), columns (N, K, d, S...) [, bias (M)] -> output depths
    // d0 .. d0 + d - 1 of (N, M, D, S...), with activation
    GeometryOp_MatMul = 0x10002,
    // as MatMul with A stored transposed (K, M)
    GeometryOp_MatMulTransA = 0x10003,
    // columns (N, Cout*kD*kH*kW, Din, Hin, Win) [, bias (Cout)] -> (N, Cout, Do, Ho, Wo), with activation
    GeometryOp_Col2Im3D = 0x10004,
};

// Reads the resolved parameters of a lowered op (always valid: built by the lowering).
void readLoweredParams(const Op* op, Conv3DParams* p);

}  // namespace MNN
