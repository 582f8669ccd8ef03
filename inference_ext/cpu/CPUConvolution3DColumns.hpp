// Column tiles of the CPU 3D convolutions (vectors along output columns, for few output channels), per vector width.
#ifndef MNN_CPU_CONVOLUTION3D_COLUMNS_HPP
#define MNN_CPU_CONVOLUTION3D_COLUMNS_HPP

#include <algorithm>
#include <cstdint>

#include "cpu/CPUConvolution3DBody.hpp"

namespace MNN {
namespace conv3d {
namespace detail {

// A column tile holds, for CO output channels, J vectors of consecutive output
// columns of one output row: every weight is broadcast once per tap and meets J
// vectors of the slab, so a layer with few output channels fills every lane, where a
// channel tile would leave lanes empty. V is the body's vector type
// (CPUConvolution3DVector.hpp).

template <class V>
constexpr int columnVectors(int co) {
    return columnVectors(co, V::CJ, V::CA, V::NR);
}

// CO x J column tile: accumulator (c, j) holds columns j L .. j L + L - 1 of channel c,
// starts at bias[c] when bias is set, else at init + c * initStep + j L, and takes one
// fused multiply-add per tap (weight w[tap[2t + 1] + c], input x + tap[2t] + j L).
// Without `final` the sums are stored to out + c * outStep + j L; with it they are the
// final ones, stored with the activation as output: planar, channel c at out + c *
// outStep; packed (the tile's first channel starts a group), group g at out + g *
// outStep, the lanes past the tile's last channel written as 0.
template <class V, int CO, int J>
void columnTile(const float* x, const int64_t* tap, int64_t ntaps, const float* w, const float* bias,
                const float* init, int64_t initStep, float* out, int64_t outStep, const Job* final) {
    typename V::reg acc[CO][J];
#pragma GCC unroll 24
    for (int c = 0; c < CO; ++c)
#pragma GCC unroll 8
        for (int j = 0; j < J; ++j) acc[c][j] = bias ? V::set1(bias[c]) : V::load(init + c * initStep + j * V::L);
    for (int64_t t = 0; t < ntaps; ++t) {
        const float* xp = x + tap[2 * t];
        const float* wp = w + tap[2 * t + 1];
        typename V::reg xv[J];
#pragma GCC unroll 8
        for (int j = 0; j < J; ++j) xv[j] = V::load(xp + j * V::L);
#pragma GCC unroll 24
        for (int c = 0; c < CO; ++c) {
            const typename V::reg wv = V::set1(wp[c]);
#pragma GCC unroll 8
            for (int j = 0; j < J; ++j) acc[c][j] = V::fma(wv, xv[j], acc[c][j]);
        }
    }
    if (!final) {
#pragma GCC unroll 24
        for (int c = 0; c < CO; ++c)
#pragma GCC unroll 8
            for (int j = 0; j < J; ++j) V::store(out + c * outStep + j * V::L, acc[c][j]);
        return;
    }
#pragma GCC unroll 24
    for (int c = 0; c < CO; ++c)
#pragma GCC unroll 8
        for (int j = 0; j < J; ++j) acc[c][j] = activate<V>(acc[c][j], final->relu, final->relu6);
    if (!final->outPacked) {
#pragma GCC unroll 24
        for (int c = 0; c < CO; ++c)
#pragma GCC unroll 8
            for (int j = 0; j < J; ++j) storeOut<V>(*final, out + c * outStep + j * V::L, acc[c][j]);
        return;
    }
    if constexpr (V::L >= 4) {
#pragma GCC unroll 6
        for (int g = 0; g < (CO + 3) / 4; ++g)
#pragma GCC unroll 8
            for (int j = 0; j < J; ++j) {
                typename V::reg v[4], o[4];
#pragma GCC unroll 4
                for (int k = 0; k < 4; ++k) v[k] = 4 * g + k < CO ? acc[4 * g + k][j] : V::set1(0.f);
                V::interleave4(v, o);
#pragma GCC unroll 4
                for (int k = 0; k < 4; ++k) V::store(out + g * outStep + (4 * j + k) * V::L, o[k]);
            }
    }
}

using ColumnFn = void (*)(const float*, const int64_t*, int64_t, const float*, const float*, const float*, int64_t,
                          float*, int64_t, const Job*);

// table[co - 1][j - 1] = columnTile<V, co, j> for j <= columnVectors(co).
template <class V, int CO, int J>
struct ColumnTable {
    static void fill(ColumnFn (*table)[V::CJ]) {
        table[CO - 1][J - 1] = &columnTile<V, CO, J>;
        if constexpr (J > 1) ColumnTable<V, CO, J - 1>::fill(table);
        else if constexpr (CO > 1) ColumnTable<V, CO - 1, columnVectors<V>(CO - 1)>::fill(table);
    }
};

// Stores n values of an output line with the activation.
template <class V>
void putLine(const Job& job, float* dst, const float* src, int64_t n) {
    int64_t p = 0;
    for (; p + V::L <= n; p += V::L) storeOut<V>(job, dst + p, activate<V>(V::load(src + p), job.relu, job.relu6));
    for (; p < n; ++p) dst[p] = activateScalar(src[p], job.relu, job.relu6);
}

// Stores n positions of channels g .. g + 3 of a packed output (src[k] the sums of
// channel g + k, null past the last channel, written as 0) with the activation.
template <class V>
void putGroup(const Job& job, float* dst, const float* const* src, int64_t n) {
    int64_t p = 0;
    if constexpr (V::L >= 4) {
        for (; p + V::L <= n; p += V::L) {
            typename V::reg v[4], o[4];
            for (int k = 0; k < 4; ++k)
                v[k] = src[k] ? activate<V>(V::load(src[k] + p), job.relu, job.relu6) : V::set1(0.f);
            V::interleave4(v, o);
            for (int k = 0; k < 4; ++k) V::store(dst + 4 * p + k * V::L, o[k]);
        }
    }
    for (; p < n; ++p)
        for (int k = 0; k < 4; ++k) dst[4 * p + k] = src[k] ? activateScalar(src[k][p], job.relu, job.relu6) : 0.f;
}

// Writes the final sums of channels c0 .. c0 + co - 1 (channel c at src + (c - c0) *
// srcStep) for n output columns from output position pos0, with the activation. In a
// packed output c0 is a multiple of 4 and the tile holds whole groups of channels, but
// for the last.
template <class V>
void commitTile(const Job& job, const float* src, int64_t srcStep, int64_t c0, int64_t co, int64_t pos0, int64_t n) {
    if (!job.outPacked) {
        for (int64_t c = c0; c < c0 + co; ++c) putLine<V>(job, job.out + c * job.outS + pos0, src + (c - c0) * srcStep, n);
        return;
    }
    for (int64_t g = c0; g < c0 + co; g += 4) {
        const float* rows[4];
        for (int64_t k = 0; k < 4; ++k) rows[k] = g + k < c0 + co ? src + (g + k - c0) * srcStep : nullptr;
        putGroup<V>(job, job.out + g * job.outS + pos0 * 4, rows, n);
    }
}

// The column tile policy of unitLoop (a convolution: one W phase). Channel tiles start
// at multiples of 4, so that each holds whole groups of a packed output; the last
// chunk's tiles are committed one by one from tileBuf as they are done.
template <class V>
struct ColumnTiles {
    const Job& job;
    const PieceMem& m;
    ColumnFn table[V::CC][V::CJ];

    ColumnTiles(const Job& j, const PieceMem& mem) : job(j), m(mem) {
        ColumnTable<V, V::CC, columnVectors<V>(V::CC)>::fill(table);
    }

    // Sums across chunks: channel c of the group, row (e, i) at stage + (c E G + e G + i) col.pad.
    void phase(const RowWork& r, int32_t, const float* x, const int64_t* tap, int64_t nt) {
        const int64_t cp = job.col.pad;
        const int64_t stageStep = job.depthsPerUnit * job.rowsPerUnit * cp;
        float* rowStage = m.stage + (r.e * job.rowsPerUnit + r.i) * cp;
        const int64_t nv = (job.wout + V::L - 1) / V::L;
        for (int64_t b = r.b0; b < r.b1; ++b) {
            const int64_t cb = std::min<int64_t>(job.B, job.cout - b * job.B);
            const float* w = job.w + b * job.taps * job.B;
            for (int64_t c = 0; c < cb;) {
                const int64_t tilesC = (cb - c + job.col.co - 1) / job.col.co;
                const int64_t co = std::min(cb - c, (cb - c + 4 * tilesC - 1) / (4 * tilesC) * 4);
                const int64_t lc = (b - r.b0) * job.B + c;  // channel within the group
                const float* bias = r.first ? job.bias + b * job.B + c : nullptr;
                const float* init = r.first ? nullptr : rowStage + lc * stageStep;
                for (int64_t v = 0; v < nv;) {
                    const int64_t tilesJ = (nv - v + job.col.j - 1) / job.col.j;
                    const int64_t nj = (nv - v + tilesJ - 1) / tilesJ;
                    const int64_t n = std::min(nj * V::L, job.wout - v * V::L);  // columns of the tile
                    const int64_t oc = b * job.B + c, pos = r.rowPos + v * V::L;
                    const float* in = init ? init + v * V::L : nullptr;
                    const ColumnFn tile = table[co - 1][nj - 1];
                    if (!r.last) {
                        tile(x + v * V::L, tap, nt, w + c, bias, in, stageStep, rowStage + lc * stageStep + v * V::L,
                             stageStep, nullptr);
                    } else if (n == nj * V::L && (V::L >= 4 || !job.outPacked)) {
                        // Whole vectors: straight from the registers to the output.
                        float* dst = job.out + oc * job.outS + pos * (job.outPacked ? 4 : 1);
                        tile(x + v * V::L, tap, nt, w + c, bias, in, stageStep, dst,
                             job.outPacked ? 4 * job.outS : job.outS, &job);
                    } else {
                        tile(x + v * V::L, tap, nt, w + c, bias, in, stageStep, m.tileBuf, nj * V::L, nullptr);
                        commitTile<V>(job, m.tileBuf, nj * V::L, oc, co, pos, n);
                    }
                    v += nj;
                }
                c += co;
            }
        }
    }

    void row(const RowWork&) {}
};


}  // namespace detail
}  // namespace conv3d
}  // namespace MNN

#endif
