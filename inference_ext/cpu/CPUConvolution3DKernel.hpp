// Compute layer of the CPU 3D convolution and transposed convolution: plain functions over float arrays.
#ifndef MNN_CPU_CONVOLUTION3D_KERNEL_HPP
#define MNN_CPU_CONVOLUTION3D_KERNEL_HPP

#include <cstdint>
#include <functional>
#include <vector>

#include "cpu/CPUFeatures.hpp"
#include "cpu/HugePageAllocator.hpp"

namespace MNN {
namespace conv3d {

// Operation parameters, axes in (D, H, W) order. Pads are begin pads; the end
// padding follows from the output size.
struct Params {
    int32_t kernel[3]   = {1, 1, 1};
    int32_t stride[3]   = {1, 1, 1};
    int32_t pad[3]      = {0, 0, 0};
    int32_t dilation[3] = {1, 1, 1};
    bool same  = false;  // SAME padding: begin pads recomputed from the sizes
    bool relu  = false;
    bool relu6 = false;  // takes precedence over relu
};

// Sizes of one call: input (N, Cin, Din, Hin, Win), output (N, Cout, Dout, Hout, Wout).
struct Shape {
    int64_t n = 1, cin = 1, din = 1, hin = 1, win = 1;
    int64_t cout = 1, dout = 1, hout = 1, wout = 1;
};

// Memory layout of a five-dimensional float tensor.
//  planar: element (n, c, i) at n * batchStride + c * S + i, S = D * H * W.
//  packed (NC4HW4): element (n, c, i) at n * batchStride + (c / 4) * 4S + i * 4 + c % 4;
//  the lanes past the last channel of the last group are written as 0.
struct Layout {
    bool packed = false;
    int64_t batchStride = 0;  // floats between images; 0 = dense (C * S, or ceil(C / 4) * 4S packed)
};

enum class Kind { convolution, transposed };

// Instruction sets with a compiled body (cpu/CPUFeatures.hpp); every body gives the same bits.
using Isa = CPUIsa;

// Runs body(t) for every t in [0, tasks) and returns when all have finished.
// Bodies never throw.
using ParallelFor = std::function<void(int tasks, const std::function<void(int)>& body)>;

enum class Status { ok, outOfMemory, invalid };

// Begin pads of a call: under SAME the smaller half of sameTotalPad (core/Conv3DSizes.hpp),
// otherwise the op's pads.
void resolvePads(Kind kind, const Params& p, const Shape& s, int64_t pads[3]);

// Weights re-laid for one body: output channels in blocks of rowBlock(isa), each block
// [K][rowBlock] with the tail block zero-filled; K = Cin * kD * kH * kW taps, ordered
// (ic, kd, kh, kw), or with tapMajor (kd, kh, kw, ic): a transposed convolution's
// output phase reads one (kd, kh, kw) for every ic, which then lie together.
struct PackedWeights {
    std::vector<float, HugePageAllocator<float>> data;
    int64_t cout  = 0;
    int64_t taps  = 0;  // K
    int     block = 0;
    bool    tapMajor = false;
    Isa     isa   = Isa::scalar;
};

int rowBlock(Isa isa);

// Packs weights given as [Cout][Cin][kD][kH][kW] (convolution order) or, with
// inputMajor, as [Cin][Cout][kD][kH][kW] (transposed-convolution order, packed tapMajor).
// Throws std::bad_alloc when memory runs out.
PackedWeights packWeights(const float* weights, int64_t cout, int64_t cin, int64_t kvol, bool inputMajor,
                          Isa isa);

// Computes the whole output of one call, image after image. Per output
// (oc, od, oh, ow) the value is act(a) with a = bias[oc] and one fma(w, x, a) per
// contributing tap in the order ic, kd, kh, kw. `scratch` holds the scratchSize bytes
// of these sizes, at least 64-byte aligned (as the CPU arena gives them: less runs
// slower); the call overwrites them and allocates nothing.
Status run(Kind kind, const Params& p, const Shape& s, const PackedWeights& w, const float* bias,
           const float* in, const Layout& inLayout, float* out, const Layout& outLayout, int threads,
           const ParallelFor& parallel, char* scratch);

// Bytes of scratch memory that run needs for these sizes: a slab of a few input rows,
// partial sums and tap lists per piece of work (one piece per thread), never a
// copy of the whole input.
Status scratchSize(Kind kind, const Params& p, const Shape& s, const PackedWeights& w, int threads, size_t* bytes);

}  // namespace conv3d
}  // namespace MNN

#endif
