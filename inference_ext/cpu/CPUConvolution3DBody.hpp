// Hot loop of the CPU 3D convolutions, written once and instantiated per vector width.
#ifndef MNN_CPU_CONVOLUTION3D_BODY_HPP
#define MNN_CPU_CONVOLUTION3D_BODY_HPP

#include <cstdint>
#include <cstring>

#include "inference_ext/cpu/CPUConvolution3DKernel.hpp"

namespace MNN {
namespace conv3d {
namespace detail {

// Everything one call's workers share; built on the calling thread.
//
// The input of the current image sits in a zero-padded planar scratch copy
// x[ic][id][ih][row], one row of rowLen floats per (ic, id, ih):
//  - convolution: padded column c = iw + pW lies at (c % sW) * phaseLen + c / sW, so
//    output column ow reads tap kw at kwOff[kw] + ow, a contiguous run for any W stride;
//  - transposed: column iw lies at lead + iw; output ow = q + sW * m (phase q) reads
//    tap kw at phaseOff[q][i] + m for the taps kw = phaseKw[q][i] that reach phase q.
// Reads past the data land in zeros, so a tap outside the input multiplies a zero.
struct Job {
    Kind kind = Kind::convolution;
    const float* x = nullptr;
    int64_t xC = 0, xD = 0, xH = 0;  // strides of the scratch copy
    int64_t cin = 0, din = 0, hin = 0;
    int64_t cout = 0, dout = 0, hout = 0, wout = 0;
    int32_t k[3] = {1, 1, 1}, s[3] = {1, 1, 1}, d[3] = {1, 1, 1};
    int64_t pad[3] = {0, 0, 0};
    const int64_t* kwOff = nullptr;     // convolution: kW entries
    const int32_t* phaseKw = nullptr;   // transposed: sW x kW entries
    const int64_t* phaseOff = nullptr;  // transposed: sW x kW entries
    const int32_t* phaseCount = nullptr;
    const float* w = nullptr;  // packed weights, blocks of taps x block floats
    int block = 1;
    int64_t taps = 0;          // K = Cin kD kH kW
    const float* bias = nullptr;
    float* out = nullptr;      // current image
    bool outPacked = false;
    int64_t outS = 0;          // Dout Hout Wout
    bool relu = false, relu6 = false;
    int64_t icChunk = 1;            // input channels per pass over a row (keeps the pass in L1)
    int64_t* tapScratch = nullptr;  // per worker: tapScratchLen entries (two lists of K taps and Cin + 1 bounds)
    int64_t tapScratchLen = 0;
    float* stageScratch = nullptr;  // per worker: round_up(Cout, block) rows x stageStride floats
    int64_t stageStride = 0;        // columns of an output row, rounded up to the vector width
};

using RowsFn = void (*)(const Job& job, int t, int T);

// One compiled body: its work-index function, output channels per block, floats
// per vector and vectors of columns per block.
struct BodyInfo {
    RowsFn rows;
    int block;
    int lanes;
    int vectors;
};

BodyInfo bodyScalar();
BodyInfo bodyAvx2();
BodyInfo bodyAvx512();

// The helpers below are templates on the vector type (a type local to each body's
// unit), so every body keeps its own copy, compiled with that unit's flags.
template <class V>
float activate(float a, bool relu, bool relu6) {
    if (relu6) return a < 0.f ? 0.f : (a > 6.f ? 6.f : a);
    if (relu) return a < 0.f ? 0.f : a;
    return a;
}

// R output channels x NV vectors of columns: accumulators start at the bias (first
// pass over the taps) or at the stored partial sums of the earlier passes, then take
// one fused multiply-add per tap in list order; the block is stored to stage[r][j].
// Splitting the taps into passes keeps every output's chain of operations unchanged.
template <class V, int R, int NV>
void microKernel(const int64_t* tapX, const int64_t* tapW, int64_t ntaps, const float* x, const float* w,
                 const float* bias, bool first, float* stage, int64_t stageStride) {
    typename V::reg acc[R][NV];
    for (int r = 0; r < R; ++r) {
        if (first) {
            const typename V::reg b = V::set1(bias[r]);
            for (int v = 0; v < NV; ++v) acc[r][v] = b;
        } else {
            for (int v = 0; v < NV; ++v) acc[r][v] = V::load(stage + r * stageStride + v * V::L);
        }
    }
    for (int64_t t = 0; t < ntaps; ++t) {
        const float* xp = x + tapX[t];
        const float* wp = w + tapW[t];
        typename V::reg xv[NV];
        for (int v = 0; v < NV; ++v) xv[v] = V::load(xp + v * V::L);
        for (int r = 0; r < R; ++r) {
            const typename V::reg wv = V::set1(wp[r]);
            for (int v = 0; v < NV; ++v) acc[r][v] = V::fma(wv, xv[v], acc[r][v]);
        }
    }
    for (int r = 0; r < R; ++r)
        for (int v = 0; v < NV; ++v) V::store(stage + r * stageStride + v * V::L, acc[r][v]);
}

using MicroFn = void (*)(const int64_t*, const int64_t*, int64_t, const float*, const float*, const float*, bool,
                         float*, int64_t);

template <class V, int R, int NV>
struct MicroTable {
    static void fill(MicroFn (*table)[V::NV]) {
        table[R - 1][NV - 1] = &microKernel<V, R, NV>;
        if constexpr (NV > 1) MicroTable<V, R, NV - 1>::fill(table);
        else if constexpr (R > 1) MicroTable<V, R - 1, V::NV>::fill(table);
    }
};

// Writes rows [oc0, oc0 + rows) x n columns of the stage to the output with the
// activation; column j goes to output position pos0 + j * step.
template <class V>
void commit(const Job& job, const float* stage, int64_t stageStride, int64_t oc0, int rows, int64_t n,
            int64_t pos0, int64_t step) {
    int r = 0;
    if (job.outPacked && (oc0 & 3) == 0) {
        // Whole channel groups: four stage rows interleave into one run of the output.
        for (; r + 4 <= rows; r += 4) {
            const float* s0 = stage + r * stageStride;
            const float* s1 = s0 + stageStride;
            const float* s2 = s1 + stageStride;
            const float* s3 = s2 + stageStride;
            float* dst = job.out + ((oc0 + r) >> 2) * 4 * job.outS + pos0 * 4;
            const int64_t jump = step * 4;
            for (int64_t j = 0; j < n; ++j, dst += jump) {
                dst[0] = activate<V>(s0[j], job.relu, job.relu6);
                dst[1] = activate<V>(s1[j], job.relu, job.relu6);
                dst[2] = activate<V>(s2[j], job.relu, job.relu6);
                dst[3] = activate<V>(s3[j], job.relu, job.relu6);
            }
        }
    }
    for (; r < rows; ++r) {
        const int64_t oc = oc0 + r;
        const float* src = stage + r * stageStride;
        if (!job.outPacked) {
            float* dst = job.out + oc * job.outS + pos0;
            if (step == 1 && !job.relu && !job.relu6) {
                std::memcpy(dst, src, size_t(n) * sizeof(float));
            } else {
                for (int64_t j = 0; j < n; ++j) dst[j * step] = activate<V>(src[j], job.relu, job.relu6);
            }
        } else {
            float* dst = job.out + (oc >> 2) * 4 * job.outS + pos0 * 4 + (oc & 3);
            for (int64_t j = 0; j < n; ++j) dst[j * step * 4] = activate<V>(src[j], job.relu, job.relu6);
        }
    }
    // The padding lanes of the last channel group hold zeros.
    if (job.outPacked && oc0 + rows == job.cout && (job.cout & 3) != 0) {
        const int64_t g = (job.cout - 1) >> 2;
        for (int64_t lane = job.cout & 3; lane < 4; ++lane) {
            float* dst = job.out + g * 4 * job.outS + pos0 * 4 + lane;
            for (int64_t j = 0; j < n; ++j) dst[j * step * 4] = 0.f;
        }
    }
}

// Computes one output row whose tap list is built (tap offsets relative to x; taps of input channel ic at
// [icStart[ic], icStart[ic + 1])): passes over chunks of input channels, each pass
// running all column blocks and output-channel blocks; the last pass commits.
// Column j reads x + j and lands at output position pos0 + j * step.
template <class V>
void runRow(const Job& job, MicroFn (*table)[V::NV], const float* x, const int64_t* tapX, const int64_t* tapW,
            const int64_t* icStart, int64_t count, int64_t pos0, int64_t step, float* stage) {
    constexpr int64_t span = int64_t(V::NV) * V::L;
    const int R = job.block;
    for (int64_t ic0 = 0; ic0 < job.cin; ic0 += job.icChunk) {
        const int64_t ic1 = ic0 + job.icChunk < job.cin ? ic0 + job.icChunk : job.cin;
        const int64_t t0 = icStart[ic0], ntaps = icStart[ic1] - t0;
        const bool first = ic0 == 0, last = ic1 == job.cin;
        for (int64_t c0 = 0; c0 < count; c0 += span) {
            const int64_t n = count - c0 < span ? count - c0 : span;
            const int nv = int((n + V::L - 1) / V::L);
            for (int64_t oc0 = 0; oc0 < job.cout; oc0 += R) {
                const int rows = job.cout - oc0 < R ? int(job.cout - oc0) : R;
                float* st = stage + oc0 * job.stageStride + c0;
                table[rows - 1][nv - 1](tapX + t0, tapW + t0, ntaps, x + c0, job.w + (oc0 / R) * job.taps * R,
                                        job.bias + oc0, first, st, job.stageStride);
                if (last) commit<V>(job, st, job.stageStride, oc0, rows, n, pos0 + c0 * step, step);
            }
        }
    }
}

// Work index t of T: a contiguous range of the output rows (od, oh), numbered
// od * Hout + oh, so that neighbouring rows share their input rows in cache.
template <class V>
void rows(const Job& job, int t, int T) {
    MicroFn table[V::R][V::NV];
    MicroTable<V, V::R, V::NV>::fill(table);
    int64_t* tapX = job.tapScratch + int64_t(t) * job.tapScratchLen;
    int64_t* tapW = tapX + job.taps;
    int64_t* icStart = tapW + job.taps;
    const int64_t stageRows = (job.cout + job.block - 1) / job.block * job.block;
    float* stage = job.stageScratch + int64_t(t) * stageRows * job.stageStride;
    const int64_t R = job.block;
    const int32_t kD = job.k[0], kH = job.k[1], kW = job.k[2];
    const int64_t items = job.dout * job.hout;
    const int64_t itemEnd = items * (t + 1) / T;
    // Convolution rows whose window lies inside the input along D and H share one
    // tap list, relative to the window's first input row.
    int64_t* innerX = icStart + job.cin + 1;
    int64_t* innerW = innerX + job.taps;
    int64_t* innerStart = innerW + job.taps;
    if (job.kind == Kind::convolution) {
        int64_t n = 0;
        for (int64_t ic = 0; ic < job.cin; ++ic) {
            innerStart[ic] = n;
            for (int32_t kd = 0; kd < kD; ++kd)
                for (int32_t kh = 0; kh < kH; ++kh) {
                    const int64_t xo = ic * job.xC + int64_t(kd) * job.d[0] * job.xD + int64_t(kh) * job.d[1] * job.xH;
                    const int64_t wo = ((ic * kD + kd) * kH + kh) * int64_t(kW);
                    for (int32_t kw = 0; kw < kW; ++kw, ++n) {
                        innerX[n] = xo + job.kwOff[kw];
                        innerW[n] = (wo + kw) * R;
                    }
                }
        }
        innerStart[job.cin] = n;
    }
    for (int64_t item = items * t / T; item < itemEnd; ++item) {
        const int64_t od = item / job.hout, oh = item % job.hout;
        const int64_t rowPos = (od * job.hout + oh) * job.wout;
        const int64_t id0 = od * job.s[0] - job.pad[0], ih0 = oh * job.s[1] - job.pad[1];
        if (job.kind == Kind::convolution && id0 >= 0 && id0 + int64_t(kD - 1) * job.d[0] < job.din && ih0 >= 0 &&
            ih0 + int64_t(kH - 1) * job.d[1] < job.hin) {
            runRow<V>(job, table, job.x + id0 * job.xD + ih0 * job.xH, innerX, innerW, innerStart, job.wout, rowPos,
                      1, stage);
            continue;
        }
        // Contributing (kd, id) and (kh, ih) pairs, ascending.
        int64_t ntaps = 0;
        if (job.kind == Kind::convolution) {
            for (int64_t ic = 0; ic < job.cin; ++ic) {
                icStart[ic] = ntaps;
                for (int32_t kd = 0; kd < kD; ++kd) {
                    const int64_t id = od * job.s[0] - job.pad[0] + int64_t(kd) * job.d[0];
                    if (id < 0 || id >= job.din) continue;
                    for (int32_t kh = 0; kh < kH; ++kh) {
                        const int64_t ih = oh * job.s[1] - job.pad[1] + int64_t(kh) * job.d[1];
                        if (ih < 0 || ih >= job.hin) continue;
                        const int64_t xo = ic * job.xC + id * job.xD + ih * job.xH;
                        const int64_t wo = ((ic * kD + kd) * kH + kh) * int64_t(kW);
                        for (int32_t kw = 0; kw < kW; ++kw) {
                            tapX[ntaps] = xo + job.kwOff[kw];
                            tapW[ntaps] = (wo + kw) * R;
                            ++ntaps;
                        }
                    }
                }
            }
            icStart[job.cin] = ntaps;
            runRow<V>(job, table, job.x, tapX, tapW, icStart, job.wout, rowPos, 1, stage);
            continue;
        }
        const int32_t sW = job.s[2];
        for (int32_t q = 0; q < sW && q < job.wout; ++q) {
            ntaps = 0;
            const int32_t* kws = job.phaseKw + int64_t(q) * kW;
            const int64_t* offs = job.phaseOff + int64_t(q) * kW;
            const int32_t nkw = job.phaseCount[q];
            for (int64_t ic = 0; ic < job.cin; ++ic) {
                icStart[ic] = ntaps;
                for (int32_t kd = 0; kd < kD; ++kd) {
                    const int64_t ld = od + job.pad[0] - int64_t(kd) * job.d[0];
                    if (ld < 0 || ld % job.s[0] != 0 || ld / job.s[0] >= job.din) continue;
                    const int64_t id = ld / job.s[0];
                    for (int32_t kh = 0; kh < kH; ++kh) {
                        const int64_t lh = oh + job.pad[1] - int64_t(kh) * job.d[1];
                        if (lh < 0 || lh % job.s[1] != 0 || lh / job.s[1] >= job.hin) continue;
                        const int64_t ih = lh / job.s[1];
                        const int64_t xo = ic * job.xC + id * job.xD + ih * job.xH;
                        const int64_t wo = ((ic * kD + kd) * kH + kh) * int64_t(kW);
                        for (int32_t i = 0; i < nkw; ++i) {
                            tapX[ntaps] = xo + offs[i];
                            tapW[ntaps] = (wo + kws[i]) * R;
                            ++ntaps;
                        }
                    }
                }
            }
            icStart[job.cin] = ntaps;
            const int64_t count = (job.wout - q + sW - 1) / sW;
            runRow<V>(job, table, job.x, tapX, tapW, icStart, count, rowPos + q, sW, stage);
        }
    }
}

}  // namespace detail
}  // namespace conv3d
}  // namespace MNN

#endif
