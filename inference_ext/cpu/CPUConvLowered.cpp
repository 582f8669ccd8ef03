// The CPU steps of the lowered 3D convolutions: im2col, matrix product with bias and activation, col2im.
#include <algorithm>
#include <cstring>

#include "core/GeometryConv3D.hpp"
#include "cpu/CPUKernels.hpp"
#include "cpu/CPUParallel.hpp"

namespace MNN {

namespace {
// relu6 takes precedence and clamps to [0, 6]. Otherwise relu only zeroes negatives. With neither
// flag set, y is unchanged.
void activate(float* y, int64_t n, const Conv3DParams& p) {
    if (p.relu6) {
        for (int64_t i = 0; i < n; ++i) y[i] = y[i] < 0.0f ? 0.0f : (y[i] > 6.0f ? 6.0f : y[i]);
    } else if (p.relu) {
        for (int64_t i = 0; i < n; ++i) y[i] = y[i] < 0.0f ? 0.0f : y[i];
    }
}

// columns[(ic, kd, kh, kw)][od][oh][ow] = x[ic][od*sD - pD + kd*dD][..][..], 0 outside.
class CPUIm2Col3D : public Execution {
public:
    CPUIm2Col3D(Backend* b, const Op* op) : Execution(b) { readLoweredParams(op, &mP); }

    // Each work item is one (batch n, column row r) pair, and r is split into ic and the kernel
    // offsets. Example: with a 3×3×3 kernel, r = 40 gives ic = 1, kd = 13/9 = 1, kh = (40%9)/3 = 1
    // and kw = 40%3 = 1. Items write disjoint rows of S values, so threads never share output.
    ErrorCode onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
        const Tensor* in = inputs[0];
        const Tensor* out = outputs[0];
        const int64_t N = in->length(0), C = in->length(1), D = in->length(2), H = in->length(3), W = in->length(4);
        const int64_t Do = out->length(2), Ho = out->length(3), Wo = out->length(4);
        // Output depths are shifted by d0, so the columns can cover a slab of depths that starts
        // at d0. Height and width always start at 0.
        const int64_t d0 = mP.outPad[0];
        const int64_t kvol = int64_t(mP.kernel[0]) * mP.kernel[1] * mP.kernel[2];
        const int64_t rows = C * kvol, S = Do * Ho * Wo;
        const float* x = in->host<float>();
        float* col = outputs[0]->host<float>();
        parallelFor(static_cast<const CPUBackend*>(backend()), N * rows, 1, [&](int64_t b, int64_t e) {
            for (int64_t item = b; item < e; ++item) {
                const int64_t n = item / rows, r = item % rows;
                const int64_t ic = r / kvol;
                const int kd = static_cast<int>(r % kvol / (mP.kernel[1] * mP.kernel[2]));
                const int kh = static_cast<int>(r % (mP.kernel[1] * mP.kernel[2]) / mP.kernel[2]);
                const int kw = static_cast<int>(r % mP.kernel[2]);
                const float* src = x + (n * C + ic) * D * H * W;
                float* dst = col + (n * rows + r) * S;
                for (int64_t od = 0; od < Do; ++od) {
                    const int64_t id = (d0 + od) * mP.stride[0] - mP.pad[0] + int64_t(kd) * mP.dilation[0];
                    for (int64_t oh = 0; oh < Ho; ++oh) {
                        const int64_t ih = oh * mP.stride[1] - mP.pad[1] + int64_t(kh) * mP.dilation[1];
                        float* d = dst + (od * Ho + oh) * Wo;
                        // A depth or height outside the input zeroes the whole output width row at
                        // once, instead of testing each element.
                        if (id < 0 || id >= D || ih < 0 || ih >= H) {
                            std::memset(d, 0, static_cast<size_t>(Wo) * sizeof(float));
                            continue;
                        }
                        const float* s = src + (id * H + ih) * W;
                        for (int64_t ow = 0; ow < Wo; ++ow) {
                            const int64_t iw = ow * mP.stride[2] - mP.pad[2] + int64_t(kw) * mP.dilation[2];
                            // A width position in the padding reads as 0.
                            d[ow] = (iw >= 0 && iw < W) ? s[iw] : 0.0f;
                        }
                    }
                }
            }
        });
        return NO_ERROR;
    }

private:
    Conv3DParams mP;
};

// out[n][m][s] = act(bias[m] + sum_k A[m][k] * B[n][k][s]); A given transposed for the transposed convolution.
class CPUMatMul : public Execution {
public:
    CPUMatMul(Backend* b, const Op* op, bool transA) : Execution(b), mTransA(transA) { readLoweredParams(op, &mP); }

    // M is the number of output rows and K the reduction length, taken from A in either
    // orientation. lda is A's stored row length in both cases. S, the columns per batch, is B's
    // element count divided by N × K.
    ErrorCode onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
        const Tensor* A = inputs[0];
        const Tensor* B = inputs[1];
        const float* bias = inputs.size() > 2 ? inputs[2]->host<float>() : nullptr;
        const int64_t M = mTransA ? A->length(1) : A->length(0);
        const int64_t K = mTransA ? A->length(0) : A->length(1);
        const int64_t lda = A->length(1);
        const Tensor* C = outputs[0];
        const int64_t N = B->length(0);
        const int64_t S = TensorUtils::logicalElements(B) / (N * K);
        // The columns may cover a slab of the output's depths (from d0 on).
        const int64_t full = TensorUtils::logicalElements(C) / (N * M);
        // Skips d0 depth planes, so the columns land at depth d0 inside each channel of C.
        // Example: depth 8 and H = W = 4 give full = 128 and a plane of 16, so d0 = 2 gives an
        // offset of 32.
        const int64_t offset = C->dimensions() == 5 ? mP.outPad[0] * (full / C->length(2)) : 0;
        const CPUKernels& k = cpuKernels();
        const float* a = A->host<float>();
        for (int64_t n = 0; n < N; ++n) {
            const float* b = B->host<float>() + n * K * S;
            float* c = C->host<float>() + n * M * full + offset;
            // Work is split into blocks of 64 columns, clipped to S. With S = 150 there are 3
            // blocks, and the last covers [128, 150). Each thread writes and activates only its
            // own columns across all M rows.
            parallelFor(static_cast<const CPUBackend*>(backend()), (S + 63) / 64, 1, [&](int64_t s0, int64_t s1) {
                const int64_t n0 = s0 * 64, n1 = std::min(S, s1 * 64);
                k.gemm(a, lda, mTransA, M, K, b, S, c, full, n0, n1, bias);
                if (mP.relu || mP.relu6) {
                    for (int64_t m = 0; m < M; ++m) activate(c + m * full + n0, n1 - n0, mP);
                }
            });
        }
        return NO_ERROR;
    }

private:
    Conv3DParams mP;
    bool mTransA;
};

// y[oc][o] = act(bias[oc] + sum of columns[(oc, k)][i] over the (k, i) with o = i*s - p + k*d).
class CPUCol2Im3D : public Execution {
public:
    CPUCol2Im3D(Backend* b, const Op* op) : Execution(b) { readLoweredParams(op, &mP); }

    // Each work item owns one (n, oc) output plane: it is filled with the bias, every kernel tap's
    // column row is added into it, and then it is activated. No two threads write the same
    // element.
    ErrorCode onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
        const Tensor* cols = inputs[0];
        const float* bias = inputs.size() > 1 ? inputs[1]->host<float>() : nullptr;
        const Tensor* out = outputs[0];
        const int64_t N = out->length(0), C = out->length(1), Do = out->length(2), Ho = out->length(3),
                      Wo = out->length(4);
        const int64_t Di = cols->length(2), Hi = cols->length(3), Wi = cols->length(4);
        const int kD = mP.kernel[0], kH = mP.kernel[1], kW = mP.kernel[2];
        const int64_t kvol = int64_t(kD) * kH * kW, Si = Di * Hi * Wi, So = Do * Ho * Wo;
        const float* col = cols->host<float>();
        float* y = outputs[0]->host<float>();
        parallelFor(static_cast<const CPUBackend*>(backend()), N * C, 1, [&](int64_t b, int64_t e) {
            for (int64_t item = b; item < e; ++item) {
                const int64_t n = item / C, oc = item % C;
                float* dst = y + (n * C + oc) * So;
                std::fill(dst, dst + So, bias != nullptr ? bias[oc] : 0.0f);
                for (int kd = 0; kd < kD; ++kd)
                    for (int kh = 0; kh < kH; ++kh)
                        for (int kw = 0; kw < kW; ++kw) {
                            // Column rows are ordered (channel, kd, kh, kw), as im2col produces
                            // them.
                            const int64_t r = (oc * kD + kd) * kH * kW + int64_t(kh) * kW + kw;
                            const float* src = col + (n * C * kvol + r) * Si;
                            for (int64_t id = 0; id < Di; ++id) {
                                // Maps an input position forward to the output position it feeds.
                                // Positions that fall outside the output are dropped.
                                const int64_t od = id * mP.stride[0] - mP.pad[0] + int64_t(kd) * mP.dilation[0];
                                if (od < 0 || od >= Do) continue;
                                for (int64_t ih = 0; ih < Hi; ++ih) {
                                    const int64_t oh = ih * mP.stride[1] - mP.pad[1] + int64_t(kh) * mP.dilation[1];
                                    if (oh < 0 || oh >= Ho) continue;
                                    const float* s = src + (id * Hi + ih) * Wi;
                                    float* d = dst + (od * Ho + oh) * Wo;
                                    for (int64_t iw = 0; iw < Wi; ++iw) {
                                        const int64_t ow = iw * mP.stride[2] - mP.pad[2] + int64_t(kw) * mP.dilation[2];
                                        if (ow >= 0 && ow < Wo) d[ow] += s[iw];
                                    }
                                }
                            }
                        }
                // Activation waits until every tap has been added, because clamping partial sums
                // would change the result.
                activate(dst, So, mP);
            }
        });
        return NO_ERROR;
    }

private:
    Conv3DParams mP;
};

// Requires planar tensors and float inputs; output types are not checked here.
bool planarFloat(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) {
    if (!allPlanar(inputs, outputs)) return false;
    for (const Tensor* t : inputs) {
        if (t->getType() != halide_type_of<float>()) return false;
    }
    return true;
}

class CPUIm2Col3DCreator : public CPUBackend::Creator {
public:
    Execution* onCreate(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs, const Op* op,
                        Backend* backend) const override {
        // Declines by returning null, with no reason reported.
        return planarFloat(inputs, outputs) ? new CPUIm2Col3D(backend, op) : nullptr;
    }
};

class CPUMatMulCreator : public CPUBackend::Creator {
public:
    Execution* onCreate(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs, const Op* op,
                        Backend* backend) const override {
        return planarFloat(inputs, outputs) ? new CPUMatMul(backend, op, false) : nullptr;
    }
};

class CPUMatMulTransACreator : public CPUBackend::Creator {
public:
    Execution* onCreate(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs, const Op* op,
                        Backend* backend) const override {
        // This creator reads input A as transposed.
        return planarFloat(inputs, outputs) ? new CPUMatMul(backend, op, true) : nullptr;
    }
};

class CPUCol2Im3DCreator : public CPUBackend::Creator {
public:
    Execution* onCreate(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs, const Op* op,
                        Backend* backend) const override {
        return planarFloat(inputs, outputs) ? new CPUCol2Im3D(backend, op) : nullptr;
    }
};
}  // namespace

REGISTER_CPU_OP_CREATOR(CPUIm2Col3DCreator, GeometryOp_Im2Col3D)
REGISTER_CPU_OP_CREATOR(CPUMatMulCreator, GeometryOp_MatMul)
REGISTER_CPU_OP_CREATOR(CPUMatMulTransACreator, GeometryOp_MatMulTransA)
REGISTER_CPU_OP_CREATOR(CPUCol2Im3DCreator, GeometryOp_Col2Im3D)

}  // namespace MNN
