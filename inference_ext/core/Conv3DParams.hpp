// The checked parameters of a Convolution3D or ConvTranspose3D op, shared by its executions and its lowering.
#pragma once

#include <cstdint>
#include <string>

#include <MNN/Tensor.hpp>

#include "mnn_schema_generated.h"

namespace MNN {

struct Conv3DParams {
    int kernel[3] = {1, 1, 1};
    int stride[3] = {1, 1, 1};
    int dilation[3] = {1, 1, 1};
    // Begin and end pads from the op (end = begin unless six pads are given).
    int pad[3] = {0, 0, 0};
    int padEnd[3] = {0, 0, 0};
    int outPad[3] = {0, 0, 0};
    bool same = false;
    bool relu = false;
    bool relu6 = false;
    int inputCount = 0;   // Cin, from the input tensor
    int outputCount = 0;  // Cout, from the op (the output tensor when checked)
    const float* weight = nullptr;
    int64_t weightSize = 0;
    // Null when the op has no (or an empty) bias list: the bias is zero.
    const float* bias = nullptr;
    int64_t biasSize = 0;
};

// Reads the op's Convolution3D parameter. Checks: the parameter and common
// tables exist; kernels, strides (and dilations when given) have at least
// three entries, all positive; the group is 1; no external weights; the input
// is 5-D with Cin channels and (when `output` is given and shaped) the output
// is 5-D with the op's Cout channels; the weight list holds at least
// Cout*Cin*kD*kH*kW values and a non-empty bias list at least Cout. Returns
// false with a message naming the op and the failed check.
bool readConv3DParams(const Op* op, const Tensor* input, const Tensor* output,
                      Conv3DParams* params, std::string* error);

}  // namespace MNN
