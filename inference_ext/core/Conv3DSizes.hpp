// The sizes along one axis of a 3D convolution or transposed convolution: the output
// extent, and the padding that SAME implies. The shape computation, the lowering and
// the executions all take them from here.
#pragma once

#include <cstdint>

namespace MNN {

// Output extent of a 3D convolution (0 when it would not be positive or not fit an int).
inline int conv3dOutputSize(int input, int kernel, int stride, int dilation, int padBegin, int padEnd, bool same) {
    if (same) return (input + stride - 1) / stride;
    const int64_t span = static_cast<int64_t>(input) + padBegin + padEnd - static_cast<int64_t>(kernel - 1) * dilation - 1;
    if (span < 0) return 0;
    const int64_t v = span / stride + 1;
    return v <= INT32_MAX ? static_cast<int>(v) : 0;
}

// Output extent of a 3D transposed convolution (0 when it would not be positive or not fit an int).
inline int deconv3dOutputSize(int input, int kernel, int stride, int dilation, int padBegin, int padEnd, int outPad,
                              bool same) {
    const int64_t v = same ? static_cast<int64_t>(input) * stride
                           : static_cast<int64_t>(input - 1) * stride + static_cast<int64_t>(kernel - 1) * dilation +
                                 1 - padBegin - padEnd + outPad;
    return v > 0 && v <= INT32_MAX ? static_cast<int>(v) : 0;
}

// Total padding of one axis under SAME for the extents at hand, at least 0: the
// begin pad is its smaller half (total / 2), the end pad the rest.
inline int64_t sameTotalPad(bool transposed, int64_t input, int64_t output, int64_t kernel, int64_t stride,
                            int64_t dilation) {
    const int64_t span = (kernel - 1) * dilation;
    const int64_t total = transposed ? input * stride + span - output : (output - 1) * stride + span + 1 - input;
    return total > 0 ? total : 0;
}

}  // namespace MNN
