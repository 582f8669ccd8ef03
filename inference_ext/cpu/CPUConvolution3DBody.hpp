// Hot loop of the CPU 3D convolutions, written once and instantiated per vector width.
#ifndef MNN_CPU_CONVOLUTION3D_BODY_HPP
#define MNN_CPU_CONVOLUTION3D_BODY_HPP

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "inference_ext/cpu/CPUConvolution3DKernel.hpp"

namespace MNN {
namespace conv3d {
namespace detail {

// Everything one call's workers share; built on the calling thread.
//
// Work is cut into units: a few output rows (od, oh) of one depth, times a group of
// output-channel blocks. A unit copies the input rows its taps read, a chunk of input
// channels at a time, into its own zero-padded slab, x[ic][plane][row][column], one
// plane per tap depth that reaches the unit's depth and one row per input row that a
// tap height reaches. Columns:
//  - convolution: padded column c = iw + pW sits at (c % sW) * phaseLen + c / sW, so
//    output column ow reads tap kw at phaseCol[kw] + ow, a contiguous run for any stride;
//  - transposed: column iw sits at lead + iw; output column ow = q + sW * m (W phase q)
//    reads tap kw = phaseKw[q][i] at phaseCol[q][i] + m.
// The register tile is `rv` vectors of output channels times up to M output columns;
// every column's value takes one fused multiply-add per tap in the order ic, kd, kh,
// kw. Chunks after the first reload the partial sums of the earlier ones.
struct Job {
    Kind kind = Kind::convolution;
    // Input and output of the current image.
    const float* in = nullptr;
    bool inPacked = false;
    int64_t cin = 0, din = 0, hin = 0, win = 0, inS = 0;
    float* out = nullptr;
    bool outPacked = false;
    int64_t cout = 0, dout = 0, hout = 0, wout = 0, outS = 0;
    int32_t k[3] = {1, 1, 1}, s[3] = {1, 1, 1}, d[3] = {1, 1, 1};
    int64_t pad[3] = {0, 0, 0};
    bool relu = false, relu6 = false;
    // Weights [block][taps][B], bias [block][B]; lanes past cout are zero.
    const float* w = nullptr;
    const float* bias = nullptr;
    int64_t taps = 0;  // K = Cin kD kH kW
    int B = 1;         // channels per block: RV vectors
    int64_t blocks = 0;
    // W phases (one for a convolution): phase q holds output columns q + colStep * m,
    // m < phaseCount[q], and its phaseTaps[q] taps kw = phaseKw[q * kW + i].
    int32_t phases = 1;
    int64_t colStep = 1;
    const int32_t* phaseKw = nullptr;
    const int64_t* phaseCol = nullptr;
    const int32_t* phaseTaps = nullptr;
    const int64_t* phaseCount = nullptr;
    int64_t maxCount = 0;
    // Slab rows: rowLen floats; convolution columns in sW phases of phaseLen.
    int64_t rowLen = 0, phaseLen = 0, lead = 0;
    // Units: rowsPerUnit output rows of one depth (H step 1, or sH within one H phase
    // for a transposed convolution) times blocksPerGroup blocks of channels.
    int64_t rowsPerUnit = 1, unitsPerDepth = 0, ocGroups = 1, blocksPerGroup = 0;
    int64_t icChunk = 1;
    // Per piece of work: scratchBytes, laid out as slabFloats + stageFloats + M * B floats,
    // then 2 * tapEntries tap offsets and the D and H pairs (see piece).
    char* scratch = nullptr;
    int64_t scratchBytes = 0, slabFloats = 0, stageFloats = 0, tapEntries = 0;
};

using PieceFn = void (*)(const Job& job, int64_t unitBegin, int64_t unitEnd, int piece);

// One compiled body: its piece function, channels per block and floats per vector.
struct BodyInfo {
    PieceFn piece;
    int block;
    int lanes;
    int columns;  // columns of the widest register tile
};

BodyInfo bodyScalar();
BodyInfo bodyAvx2();
BodyInfo bodyAvx512();

// ---- The hot loop -------------------------------------------------------------------
// The helpers below are templates on the vector type V (a type local to each body's
// unit), so every body keeps its own copy, compiled with that unit's flags. V gives
// reg, L (floats per vector), RV (vectors per block), M (widest tile), load, store,
// set1, fma, max, min, keepLanes (lanes from n on set to 0) and store4 (lanes 4q to
// 4q + 3 to memory; L >= 4 only).

// rv x m register tile: accumulators start at init (column j at init + j * initStep,
// vector r at + r * L), take one fused multiply-add per tap (x at x + tap[2t] + j,
// weights at w + tap[2t + 1] + r * L), and are stored to out + j * B + r * L.
template <class V, int RV, int M>
void tile(const float* x, const int64_t* tap, int64_t ntaps, const float* w, const float* init, int64_t initStep,
          float* out, int64_t B) {
    typename V::reg acc[RV][M];
#pragma GCC unroll 16
    for (int j = 0; j < M; ++j)
#pragma GCC unroll 4
        for (int r = 0; r < RV; ++r) acc[r][j] = V::load(init + j * initStep + r * V::L);
    for (int64_t t = 0; t < ntaps; ++t) {
        const float* xp = x + tap[2 * t];
        const float* wp = w + tap[2 * t + 1];
        typename V::reg wv[RV];
#pragma GCC unroll 4
        for (int r = 0; r < RV; ++r) wv[r] = V::load(wp + r * V::L);
#pragma GCC unroll 16
        for (int j = 0; j < M; ++j) {
            const typename V::reg xv = V::set1(xp[j]);
#pragma GCC unroll 4
            for (int r = 0; r < RV; ++r) acc[r][j] = V::fma(wv[r], xv, acc[r][j]);
        }
    }
#pragma GCC unroll 16
    for (int j = 0; j < M; ++j)
#pragma GCC unroll 4
        for (int r = 0; r < RV; ++r) V::store(out + j * B + r * V::L, acc[r][j]);
}

using TileFn = void (*)(const float*, const int64_t*, int64_t, const float*, const float*, int64_t, float*, int64_t);

template <class V, int RV, int M>
struct TileTable {
    static void fill(TileFn (*table)[V::M]) {
        table[RV - 1][M - 1] = &tile<V, RV, M>;
        if constexpr (M > 1) TileTable<V, RV, M - 1>::fill(table);
        else if constexpr (RV > 1) TileTable<V, RV - 1, V::M>::fill(table);
    }
};

template <class V>
typename V::reg activate(typename V::reg a, bool relu, bool relu6) {
    // max(0, a) and min(6, a) return a when a is NaN, as the scalar rule does.
    if (relu6) return V::min(V::set1(6.f), V::max(V::set1(0.f), a));
    if (relu) return V::max(V::set1(0.f), a);
    return a;
}

// Writes an rv x n tile of final sums (column j at stage + j * B) with the activation:
// channels oc0 + r * L + lane, column j to output position pos0 + j * step.
template <class V>
void commit(const Job& job, const float* stage, int rv, int64_t n, int64_t oc0, int64_t pos0, int64_t step) {
    for (int64_t j = 0; j < n; ++j) {
        const int64_t pos = pos0 + j * step;
        for (int r = 0; r < rv; ++r) {
            const int64_t c0 = oc0 + r * V::L;
            if (c0 >= job.cout) break;
            typename V::reg v = activate<V>(V::load(stage + j * job.B + r * V::L), job.relu, job.relu6);
            if (!job.outPacked) {
                float lanes[V::L];
                V::store(lanes, v);
                for (int l = 0; l < V::L && c0 + l < job.cout; ++l) job.out[(c0 + l) * job.outS + pos] = lanes[l];
                continue;
            }
            if constexpr (V::L >= 4) {
                // Whole groups of four channels; the lanes past cout are written as 0.
                if (c0 + V::L > job.cout) v = V::keepLanes(v, int(job.cout - c0));
                float* dst = job.out + c0 * job.outS + pos * 4;  // c0 is a multiple of 4
                for (int g = 0; g < V::L / 4 && c0 + 4 * g < job.cout; ++g) V::store4(dst + g * 4 * job.outS, v, g);
            } else {
                float lanes[V::L];
                V::store(lanes, v);
                for (int l = 0; l < V::L && c0 + l < job.cout; ++l) {
                    const int64_t c = c0 + l;
                    float* dst = job.out + (c >> 2) * 4 * job.outS + pos * 4;
                    dst[c & 3] = lanes[l];
                    if (c == job.cout - 1)
                        for (int64_t z = (c & 3) + 1; z < 4; ++z) dst[z] = 0.f;
                }
            }
        }
    }
}

// Input position pairs (kernel index, input index) along D or H that reach output
// index o, ascending; returns their count.
inline int64_t pairsOf(const Job& job, int axis, int64_t o, int64_t* kidx, int64_t* iidx) {
    const int64_t size = axis == 0 ? job.din : job.hin;
    int64_t n = 0;
    for (int32_t kk = 0; kk < job.k[axis]; ++kk) {
        int64_t i;
        if (job.kind == Kind::convolution) {
            i = o * job.s[axis] - job.pad[axis] + int64_t(kk) * job.d[axis];
        } else {
            const int64_t l = o + job.pad[axis] - int64_t(kk) * job.d[axis];
            if (l < 0 || l % job.s[axis] != 0) continue;
            i = l / job.s[axis];
        }
        if (i < 0 || i >= size) continue;
        kidx[n] = kk, iidx[n] = i, ++n;
    }
    return n;
}

// Copies input row (ic, id, ih) into a slab row of rowLen floats, zeros elsewhere.
template <class V>
void fillRow(const Job& job, float* dst, int64_t ic, int64_t id, int64_t ih) {
    std::memset(dst, 0, size_t(job.rowLen) * sizeof(float));
    const int64_t rowPos = (id * job.hin + ih) * job.win;
    const int64_t step = job.inPacked ? 4 : 1;
    const float* src = job.inPacked ? job.in + (ic >> 2) * 4 * job.inS + rowPos * 4 + (ic & 3)
                                    : job.in + ic * job.inS + rowPos;
    if (job.kind == Kind::transposed || job.s[2] == 1) {
        const int64_t at = job.kind == Kind::transposed ? job.lead : job.pad[2];
        const int64_t W = std::min(job.win, job.rowLen - at);  // an output cut short needs fewer columns
        float* d = dst + at;
        if (step == 1) {
            std::memcpy(d, src, size_t(W) * sizeof(float));
        } else {
            for (int64_t iw = 0; iw < W; ++iw) d[iw] = src[iw * 4];
        }
        return;
    }
    const int64_t W = job.win;
    // Phase ph holds the padded columns c = j sW + ph, that is input column c - pW.
    const int64_t sW = job.s[2], pW = job.pad[2];
    for (int64_t ph = 0; ph < sW; ++ph) {
        float* d = dst + ph * job.phaseLen;
        const int64_t lo = pW > ph ? (pW - ph + sW - 1) / sW : 0;
        const int64_t hi = std::min(job.phaseLen, (W - 1 + pW - ph) / sW + 1);
        const float* sp = src + (lo * sW + ph - pW) * step;
        const int64_t st = sW * step;
        for (int64_t j = lo; j < hi; ++j, sp += st) d[j] = *sp;
    }
}

// Output rows of one unit: depth od, heights oh0 + i * ohStep for i < count.
struct Rows {
    int64_t od = 0, oh0 = 0, ohStep = 1, count = 0;
    int64_t group = 0;  // output-channel group
};

inline Rows rowsOf(const Job& job, int64_t unit) {
    Rows r;
    r.group = unit % job.ocGroups;
    const int64_t ru = unit / job.ocGroups;
    r.od = ru / job.unitsPerDepth;
    int64_t band = ru % job.unitsPerDepth;
    const int64_t G = job.rowsPerUnit;
    if (job.kind == Kind::convolution) {
        r.oh0 = band * G;
        r.count = std::min(G, job.hout - r.oh0);
        return r;
    }
    const int64_t sH = job.s[1];
    for (int64_t qh = 0; qh < sH; ++qh) {
        const int64_t cnt = (job.hout - qh + sH - 1) / sH;
        const int64_t bands = (cnt + G - 1) / G;
        if (band < bands) {
            r.oh0 = qh + sH * band * G;
            r.ohStep = sH;
            r.count = std::min(G, cnt - band * G);
            return r;
        }
        band -= bands;
    }
    return r;
}

// Computes units [unitBegin, unitEnd) with the scratch of piece `piece`.
template <class V>
void piece(const Job& job, int64_t unitBegin, int64_t unitEnd, int index) {
    TileFn table[V::RV][V::M];
    TileTable<V, V::RV, V::M>::fill(table);
    // Scratch of the piece (see scratchLayout): slab, stage, one tile, then tap lists and pairs.
    float* slab = reinterpret_cast<float*>(job.scratch + int64_t(index) * job.scratchBytes);
    float* stage = slab + job.slabFloats;
    float* tileBuf = stage + job.stageFloats;
    int64_t* tap = reinterpret_cast<int64_t*>(tileBuf + int64_t(V::M) * job.B);
    int64_t* kdK = tap + 2 * job.tapEntries;
    int64_t* kdI = kdK + job.k[0];
    int64_t* khK = kdI + job.k[0];
    int64_t* khI = khK + job.rowsPerUnit * job.k[1];
    int64_t* khN = khI + job.rowsPerUnit * job.k[1];
    const int64_t B = job.B, K = job.taps;
    const int32_t kD = job.k[0], kH = job.k[1], kW = job.k[2];
    for (int64_t unit = unitBegin; unit < unitEnd; ++unit) {
        const Rows rows = rowsOf(job, unit);
        const int64_t nP = pairsOf(job, 0, rows.od, kdK, kdI);
        int64_t rowLo = INT64_MAX, rowHi = -1;
        for (int64_t i = 0; i < rows.count; ++i) {
            khN[i] = pairsOf(job, 1, rows.oh0 + i * rows.ohStep, khK + i * kH, khI + i * kH);
            for (int64_t h = 0; h < khN[i]; ++h)  // a transposed convolution's rows descend with kh
                rowLo = std::min(rowLo, khI[i * kH + h]), rowHi = std::max(rowHi, khI[i * kH + h]);
        }
        const int64_t nR = rowHi >= rowLo ? rowHi - rowLo + 1 : 0;
        const int64_t b0 = rows.group * job.blocksPerGroup;
        const int64_t b1 = std::min(job.blocks, b0 + job.blocksPerGroup);
        const int64_t chunks = (job.cin + job.icChunk - 1) / job.icChunk;
        for (int64_t ic0 = 0; ic0 < job.cin; ic0 += job.icChunk) {
            const int64_t ic1 = std::min(job.cin, ic0 + job.icChunk);
            const bool first = ic0 == 0, last = ic1 == job.cin;
            if (nP > 0)
                for (int64_t ic = ic0; ic < ic1; ++ic)
                    for (int64_t p = 0; p < nP; ++p)
                        for (int64_t r = 0; r < nR; ++r)
                            fillRow<V>(job, slab + (((ic - ic0) * nP + p) * nR + r) * job.rowLen, ic, kdI[p],
                                       rowLo + r);
            for (int64_t i = 0; i < rows.count; ++i) {
                const int64_t oh = rows.oh0 + i * rows.ohStep;
                for (int32_t q = 0; q < job.phases; ++q) {
                    const int64_t count = job.phaseCount[q];
                    if (count <= 0) continue;
                    // Taps of this row, phase and chunk, in the order ic, kd, kh, kw.
                    int64_t nt = 0;
                    const int32_t* kws = job.phaseKw + int64_t(q) * kW;
                    const int64_t* cols = job.phaseCol + int64_t(q) * kW;
                    for (int64_t ic = ic0; ic < ic1; ++ic)
                        for (int64_t p = 0; p < nP; ++p)
                            for (int64_t h = 0; h < khN[i]; ++h) {
                                const int64_t xo = (((ic - ic0) * nP + p) * nR + khI[i * kH + h] - rowLo) * job.rowLen;
                                const int64_t wo = ((ic * kD + kdK[p]) * kH + khK[i * kH + h]) * int64_t(kW);
                                for (int32_t e = 0; e < job.phaseTaps[q]; ++e, ++nt) {
                                    tap[2 * nt] = xo + cols[e];
                                    tap[2 * nt + 1] = (wo + kws[e]) * B;
                                }
                            }
                    const int64_t rowPos = (rows.od * job.hout + oh) * job.wout + q;
                    for (int64_t b = b0; b < b1; ++b) {
                        const int rv = int(std::min<int64_t>(V::RV, (job.cout - b * B + V::L - 1) / V::L));
                        float* st = stage + (((b - b0) * job.rowsPerUnit + i) * job.phases + q) * job.maxCount * B;
                        for (int64_t m0 = 0; m0 < count;) {
                            // Even tiles of at most M columns.
                            const int64_t left = count - m0;
                            const int64_t tiles = (left + V::M - 1) / V::M;
                            const int64_t n = (left + tiles - 1) / tiles;
                            float* dst = chunks == 1 ? tileBuf : st + m0 * B;
                            const float* init = first ? job.bias + b * B : dst;
                            table[rv - 1][n - 1](slab + m0, tap, nt, job.w + b * K * B, init, first ? 0 : B, dst, B);
                            if (last) commit<V>(job, dst, rv, n, b * B, rowPos + m0 * job.colStep, job.colStep);
                            m0 += n;
                        }
                    }
                }
            }
        }
    }
}

}  // namespace detail
}  // namespace conv3d
}  // namespace MNN

#endif
