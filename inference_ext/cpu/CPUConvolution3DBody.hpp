// Hot loop of the CPU 3D convolutions, written once and instantiated per vector width.
#ifndef MNN_CPU_CONVOLUTION3D_BODY_HPP
#define MNN_CPU_CONVOLUTION3D_BODY_HPP

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "cpu/CPUConvolution3DKernel.hpp"

namespace MNN {
namespace conv3d {
namespace detail {

// Everything one call's workers share; built on the calling thread.
//
// Work is cut into units: a few output rows (od, oh) of a few depths, times a group of
// output-channel blocks. A unit copies the input rows its taps read, a chunk of input
// channels at a time, into its own zero-padded slab, x[ic][depth][row][column], for
// the range of input depths and rows that its taps reach. Columns:
//  - convolution: padded column c = iw + pW sits at (c % sW) * phaseLen + c / sW, so
//    output column ow reads tap kw at phaseCol[kw] + ow, a contiguous run for any stride;
//  - transposed: column iw sits at lead + iw; output column ow = q + sW * m (W phase q)
//    reads tap kw = phaseKw[q][i] at phaseCol[q][i] + m.
// The register tile is `rv` vectors of output channels times up to M output columns;
// every column's value takes one fused multiply-add per tap in the order ic, kd, kh,
// kw. Chunks after the first reload the partial sums of the earlier ones. A tap whose
// input depth or row lies outside the input is left out; one whose input column lies
// outside multiplies a zero of the slab; so for every body and thread count alike.
// Column tiles (see CPUConvolution3DColumns.hpp), used in place of channel tiles when
// `on`: at most co channels times j vectors of columns; rows of sums pad floats apart.
struct ColumnJob {
    bool on = false;
    int co = 0, j = 0;
    int64_t pad = 0;
};

// A pointwise convolution between packed tensors (see CPUConvolution3DPointwise.hpp):
// `groups` output groups of four channels, tiles of at most g groups by j vectors;
// weights [ic][group][L], bias [group][L], mask (the lanes of real channels in the last
// group, all bits set, else 0; null when every lane is real). Its units are output
// vectors (L / 4 positions each), `units` of them.
struct PointwiseJob {
    const float* weights = nullptr;
    const float* bias = nullptr;
    const float* mask = nullptr;
    int64_t groups = 0, units = 0;
    int g = 0, j = 0;
};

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
    // A pointwise convolution of a planar input with unit W stride and no W padding:
    // the tiles read the input rows where they lie, without a slab.
    bool direct = false;
    // The output is far larger than the caches: its whole aligned vectors are stored
    // past them, so that they neither read the lines first nor push the slab and the
    // weights out; every piece ends with a fence.
    bool stream = false;
    // Weights [block][taps][B], bias [block][B]; lanes past cout are zero.
    const float* w = nullptr;
    const float* bias = nullptr;
    int64_t taps = 0;  // K = Cin kD kH kW
    bool tapMajor = false;  // taps ordered (kd, kh, kw, ic), else (ic, kd, kh, kw)
    int B = 1;         // channels per block: RV vectors
    int64_t blocks = 0;
    // W phases (one for a convolution): phase q holds output columns q + colStep * m,
    // m < phaseCount[q], and its phaseTaps[q] taps kw = phaseKw[q * kW + i].
    int32_t phases = 1;
    int64_t colStep = 1;
    // Paired W phases, when pairW > 0 (a transposed convolution of kernel and stride 2
    // along W, unpadded there): output columns 2i and 2i + 1 both read input column i,
    // with taps kw 0 and 1, whose weights lie pairW floats apart. They make one phase
    // of consecutive output columns, whose taps list only kw 0.
    int64_t pairW = 0;
    const int32_t* phaseKw = nullptr;
    const int64_t* phaseCol = nullptr;
    const int32_t* phaseTaps = nullptr;
    const int64_t* phaseCount = nullptr;
    int64_t maxCount = 0;
    // Slab rows: rowLen floats; convolution columns in sW phases of phaseLen.
    int64_t rowLen = 0, phaseLen = 0, lead = 0;
    // Units: depthsPerUnit output depths times rowsPerUnit output rows times
    // blocksPerGroup blocks of channels; unitsPerDepth row units cover the heights of
    // one block of depths.
    int64_t depthsPerUnit = 1, rowsPerUnit = 1, unitsPerDepth = 0, ocGroups = 1, blocksPerGroup = 0;
    int64_t icChunk = 1;
    // Column tiles in place of channel tiles, when col.on.
    ColumnJob col;
    // A pointwise convolution between packed tensors.
    PointwiseJob pw;
    // Per piece of work: scratchBytes, laid out as slabFloats + stageFloats + tileFloats
    // (one register tile) + rowFloats (one output row's sums), then a list of
    // 2 * tapEntries tap offsets per W phase, the D and H pairs and 4 * win floats (see pieceMem).
    char* scratch = nullptr;
    int64_t scratchBytes = 0, slabFloats = 0, stageFloats = 0, tileFloats = 0, rowFloats = 0, tapEntries = 0;
};

using PieceFn = void (*)(const Job& job, int64_t unitBegin, int64_t unitEnd, int piece);

// One compiled body: its piece functions, channels per block and floats per vector.
struct BodyInfo {
    PieceFn piece;    // channel tiles
    PieceFn columns;  // column tiles
    PieceFn pointwise;  // pointwise convolutions between packed tensors; null for L < 4
    int block;
    int lanes;
    int columnsWide;  // columns of the widest channel tile (of one vector of channels)
    // Column tiles: accumulators, channels and column vectors at most, vector registers.
    int colAcc, colCo, colJ, registers;
    int pointGroups;  // groups of four channels of the widest pointwise tile
};

// Vectors of the widest pointwise tile of g groups (see CPUConvolution3DPointwise.hpp):
// accumulators, the input vectors, their shuffled copies and one weight in registers.
constexpr int pointwiseVectors(int g, int maxJ, int acc, int registers) {
    return std::min({maxJ, acc / g, (registers - 1) / (g + 2)});
}

// Column vectors of the widest column tile of co channels (see CPUConvolution3DColumns.hpp):
// the accumulators, one vector of input per column vector and one broadcast weight stay
// in registers.
constexpr int columnVectors(int co, int maxJ, int acc, int registers) {
    return std::min({maxJ, acc / co, (registers - 1) / (co + 1)});
}

BodyInfo bodyScalar();
BodyInfo bodyAvx2();
BodyInfo bodyAvx512();

// ---- The hot loop -------------------------------------------------------------------
// The helpers below are templates on the body's vector type V, whose members
// CPUConvolution3DVector.hpp lists and checks.

// rv x m register tile: accumulators start at init (column j at init + j * initStep,
// vector r at + r * L), take one fused multiply-add per tap (x at x + tap[2t] + j,
// weights at w + tap[2t + 1] + r * L), and are stored to out + j * B + r * L. PAIRED
// (m even): columns 2i and 2i + 1 both read x + tap[2t] + i, the odd ones with the
// weights pairW floats further.
template <class V, int RV, int M, bool PAIRED>
void tile(const float* x, const int64_t* tap, int64_t ntaps, const float* w, int64_t pairW, const float* init,
          int64_t initStep, float* out, int64_t B) {
    typename V::reg acc[RV][M];
#pragma GCC unroll 32
    for (int j = 0; j < M; ++j)
#pragma GCC unroll 4
        for (int r = 0; r < RV; ++r) acc[r][j] = V::load(init + j * initStep + r * V::L);
    for (int64_t t = 0; t < ntaps; ++t) {
        const float* xp = x + tap[2 * t];
        const float* wp = w + tap[2 * t + 1];
        typename V::reg wv[RV];
#pragma GCC unroll 4
        for (int r = 0; r < RV; ++r) wv[r] = V::load(wp + r * V::L);
        if constexpr (PAIRED) {
            typename V::reg wu[RV];
#pragma GCC unroll 4
            for (int r = 0; r < RV; ++r) wu[r] = V::load(wp + pairW + r * V::L);
#pragma GCC unroll 16
            for (int j = 0; j < M / 2; ++j) {
                const typename V::reg xv = V::set1(xp[j]);
#pragma GCC unroll 4
                for (int r = 0; r < RV; ++r) {
                    acc[r][2 * j] = V::fma(wv[r], xv, acc[r][2 * j]);
                    acc[r][2 * j + 1] = V::fma(wu[r], xv, acc[r][2 * j + 1]);
                }
            }
            continue;
        }
#pragma GCC unroll 32
        for (int j = 0; j < M; ++j) {
            const typename V::reg xv = V::set1(xp[j]);
#pragma GCC unroll 4
            for (int r = 0; r < RV; ++r) acc[r][j] = V::fma(wv[r], xv, acc[r][j]);
        }
    }
#pragma GCC unroll 32
    for (int j = 0; j < M; ++j)
#pragma GCC unroll 4
        for (int r = 0; r < RV; ++r) V::store(out + j * B + r * V::L, acc[r][j]);
}

using TileFn = void (*)(const float*, const int64_t*, int64_t, const float*, int64_t, const float*, int64_t, float*,
                       int64_t);

// Widest tile of rv vectors: as many accumulators as the full tile's.
template <class V>
constexpr int maxColumns(int rv) {
    return V::M * V::RV / rv;
}

// table[rv - 1][m - 1] = tile<V, rv, m, PAIRED> for m <= maxColumns(rv) (even m when
// PAIRED, null for the odd ones).
template <class V, int RV, int M, bool PAIRED>
struct TileTable {
    static void fill(TileFn (*table)[V::M * V::RV]) {
        if constexpr (!PAIRED || M % 2 == 0) table[RV - 1][M - 1] = &tile<V, RV, M, PAIRED>;
        else table[RV - 1][M - 1] = nullptr;
        if constexpr (M > 1) TileTable<V, RV, M - 1, PAIRED>::fill(table);
        else if constexpr (RV > 1) TileTable<V, RV - 1, maxColumns<V>(RV - 1), PAIRED>::fill(table);
    }
};

template <class V>
typename V::reg activate(typename V::reg a, bool relu, bool relu6) {
    // max(0, a) and min(6, a) return a when a is NaN, as the scalar rule does.
    if (relu6) return V::min(V::set1(6.f), V::max(V::set1(0.f), a));
    if (relu) return V::max(V::set1(0.f), a);
    return a;
}

// Stores one vector of final output, past the caches when the job streams and p is
// aligned to a whole vector.
template <class V>
void storeOut(const Job& job, float* p, typename V::reg v) {
    if constexpr (V::L >= 4)
        if (job.stream && reinterpret_cast<uintptr_t>(p) % (sizeof(float) * V::L) == 0) return V::stream(p, v);
    V::store(p, v);
}

// Writes an rv x n tile of final sums (column j at stage + j * B) with the activation:
// channels oc0 + r * L + lane, column j to output position pos0 + j * step.
template <class V>
void commit(const Job& job, const float* stage, int rv, int64_t n, int64_t oc0, int64_t pos0, int64_t step) {
    int64_t j = 0;
    if constexpr (V::L >= 8) {
        // Packed output, consecutive columns: L / 4 columns of a vector's channel groups
        // make whole vectors of output, one per group.
        constexpr int QP = V::L / 4;
        if (job.outPacked && step == 1)
            for (; j + QP <= n; j += QP)
                for (int r = 0; r < rv; ++r) {
                    const int64_t c0 = oc0 + r * V::L;
                    if (c0 >= job.cout) break;
                    typename V::reg v[QP];
                    for (int p = 0; p < QP; ++p) {
                        v[p] = activate<V>(V::load(stage + (j + p) * job.B + r * V::L), job.relu, job.relu6);
                        if (c0 + V::L > job.cout) v[p] = V::keepLanes(v[p], int(job.cout - c0));
                    }
                    const int groups = int(std::min<int64_t>(V::L / 4, (job.cout - c0 + 3) / 4));
                    V::storeGroups(v, job.out + c0 * job.outS + (pos0 + j) * 4, 4 * job.outS, groups);
                }
    }
    for (; j < n; ++j) {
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

// Columns of an input row that a slab row holds, and where they start, when the row
// is placed as it is (every transposed convolution, and convolutions with a W stride of 1).
inline int64_t placedAt(const Job& job) { return job.kind == Kind::transposed ? job.lead : job.pad[2]; }
inline int64_t placedColumns(const Job& job) { return std::min(job.win, job.rowLen - placedAt(job)); }

// Zeros a slab row but for the placedColumns columns from placedAt.
inline void zeroAround(const Job& job, float* dst) {
    const int64_t at = placedAt(job), n = placedColumns(job);
    std::memset(dst, 0, size_t(at) * sizeof(float));
    std::memset(dst + at + n, 0, size_t(job.rowLen - at - n) * sizeof(float));
}

// Places one input row (src, its values srcStep apart) into a slab row, zeros elsewhere.
template <class V>
void placeRow(const Job& job, float* dst, const float* src, int64_t srcStep) {
    const int64_t W = job.win;
    if (job.kind == Kind::transposed || job.s[2] == 1) {
        const int64_t at = placedAt(job), n = placedColumns(job);  // an output cut short needs fewer columns
        zeroAround(job, dst);
        if (srcStep == 1) {
            std::memcpy(dst + at, src, size_t(n) * sizeof(float));
        } else {
            for (int64_t iw = 0; iw < n; ++iw) dst[at + iw] = src[iw * srcStep];
        }
        return;
    }
    const int64_t sW = job.s[2], pW = job.pad[2];
    std::memset(dst, 0, size_t(job.rowLen) * sizeof(float));
    if constexpr (V::L >= 4) {
        if (sW == 2 && srcStep == 1) {
            // Input column iw sits at padded column iw + pW: the even columns go to phase
            // pW % 2 from index pW / 2, the odd ones to the other phase from (pW + 1) / 2.
            float* even = dst + (pW & 1) * job.phaseLen + pW / 2;
            float* odd = dst + (1 - (pW & 1)) * job.phaseLen + (pW + 1) / 2;
            const int64_t ne = std::min((W + 1) / 2, job.phaseLen - pW / 2);
            const int64_t no = std::min(W / 2, job.phaseLen - (pW + 1) / 2);
            int64_t i = 0;
            for (; i + V::L <= std::min(ne, no) && 2 * (i + V::L) <= W; i += V::L)
                V::split2(src + 2 * i, even + i, odd + i);
            for (int64_t j = i; j < ne; ++j) even[j] = src[2 * j];
            for (int64_t j = i; j < no; ++j) odd[j] = src[2 * j + 1];
            return;
        }
    }
    // Phase ph holds the padded columns c = j sW + ph, that is input column c - pW.
    for (int64_t ph = 0; ph < sW; ++ph) {
        float* d = dst + ph * job.phaseLen;
        const int64_t lo = std::min(job.phaseLen, pW > ph ? (pW - ph + sW - 1) / sW : 0);
        const int64_t hi = std::max(lo, std::min(job.phaseLen, (W - 1 + pW - ph) / sW + 1));
        const float* sp = src + (lo * sW + ph - pW) * srcStep;
        const int64_t st = sW * srcStep;
        for (int64_t j = lo; j < hi; ++j, sp += st) d[j] = *sp;
    }
}

// Splits n positions of four interleaved channels (a channel-packed row) into four rows.
template <class V>
void deinterleave4(const float* src, int64_t n, float* d0, float* d1, float* d2, float* d3) {
    int64_t i = 0;
    if constexpr (V::L >= 4)
        for (; i + V::L <= n; i += V::L) V::deinterleave4(src + 4 * i, d0 + i, d1 + i, d2 + i, d3 + i);
    for (; i < n; ++i) d0[i] = src[4 * i], d1[i] = src[4 * i + 1], d2[i] = src[4 * i + 2], d3[i] = src[4 * i + 3];
}

// Fills the slab rows of input channels [ic0, ic1) for the input depths idLo .. idLo +
// nP - 1 and rows rowLo .. rowLo + nR - 1; `split` holds four input rows.
template <class V>
void fillChunk(const Job& job, float* slab, int64_t ic0, int64_t ic1, int64_t idLo, int64_t nP, int64_t rowLo,
               int64_t nR, float* split) {
    const int64_t channelRows = nP * nR;
    const bool direct = job.kind == Kind::transposed || job.s[2] == 1;
    const int64_t at = placedAt(job), n = placedColumns(job);
    for (int64_t ic = ic0; ic < ic1;) {
        // The channels of a packed group at once, when the chunk holds them all.
        const int64_t lanes = std::min<int64_t>(4, job.cin - ic);
        const bool group = job.inPacked && (ic & 3) == 0 && ic + lanes <= ic1;
        for (int64_t p = 0; p < nP; ++p)
            for (int64_t r = 0; r < nR; ++r) {
                const int64_t rowPos = ((idLo + p) * job.hin + rowLo + r) * job.win;
                float* dst = slab + (((ic - ic0) * nP + p) * nR + r) * job.rowLen;
                if (!job.inPacked) {
                    placeRow<V>(job, dst, job.in + ic * job.inS + rowPos, 1);
                    continue;
                }
                const float* src = job.in + (ic >> 2) * 4 * job.inS + rowPos * 4;
                // The row after next of this plane, ahead of the copy (the input comes
                // from memory once).
                if (r + 2 < nR)
                    for (int64_t k = 0; k < 4 * job.win; k += 16) __builtin_prefetch(src + 8 * job.win + k, 0, 3);
                if (!group) {
                    placeRow<V>(job, dst, src + (ic & 3), 4);
                    continue;
                }
                const int64_t step = channelRows * job.rowLen;
                if (direct) {
                    // Zero the rows around their columns, then split the group's row into
                    // them; the padding lanes of the last group go to `split`.
                    float* d[4];
                    for (int c = 0; c < 4; ++c) {
                        d[c] = c < lanes ? dst + c * step + at : split;
                        if (c < lanes) zeroAround(job, dst + c * step);
                    }
                    deinterleave4<V>(src, n, d[0], d[1], d[2], d[3]);
                    continue;
                }
                deinterleave4<V>(src, job.win, split, split + job.win, split + 2 * job.win, split + 3 * job.win);
                for (int c = 0; c < lanes; ++c) placeRow<V>(job, dst + c * step, split + c * job.win, 1);
            }
        ic += group ? lanes : 1;
    }
}

// Output rows of one unit: depths od0 .. od0 + depths - 1, each with the heights
// oh0 .. oh0 + rows - 1, and one group of output-channel blocks.
struct Unit {
    int64_t od0 = 0, depths = 0, oh0 = 0, rows = 0;
    int64_t group = 0;
};

inline Unit unitOf(const Job& job, int64_t index) {
    Unit u;
    u.group = index % job.ocGroups;
    const int64_t ru = index / job.ocGroups;
    u.od0 = ru / job.unitsPerDepth * job.depthsPerUnit;
    u.depths = std::min(job.depthsPerUnit, job.dout - u.od0);
    u.oh0 = ru % job.unitsPerDepth * job.rowsPerUnit;
    u.rows = std::min(job.rowsPerUnit, job.hout - u.oh0);
    return u;
}

// Pairs (kernel index, input index) of up to `count` lists of kmax entries.
struct PairLists {
    int64_t* k = nullptr;
    int64_t* i = nullptr;
    int64_t* n = nullptr;
    int64_t kmax = 0;
    // Whether list b holds the kernel indices of list a with every input index moved by
    // the same amount; that amount in *shift.
    bool shifted(int64_t a, int64_t b, int64_t* shift) const {
        if (n[a] != n[b]) return false;
        *shift = n[a] > 0 ? i[b * kmax] - i[a * kmax] : 0;
        for (int64_t e = 0; e < n[a]; ++e)
            if (k[a * kmax + e] != k[b * kmax + e] || i[b * kmax + e] - i[a * kmax + e] != *shift) return false;
        return true;
    }
};

// Where a unit's slab rows come from: input depths idLo .. idLo + nP - 1 and rows
// rowLo .. rowLo + nR - 1, for the input channels ic0 .. ic1 - 1; the rows of input
// channel ic0, depth idLo and row rowLo start at origin, the others rowStep floats a
// row, depthStep a depth and channelStep a channel further: the slab's own rows, or
// (direct) the input's.
struct Slab {
    int64_t idLo = 0, nP = 0, rowLo = 0, nR = 0, ic0 = 0, ic1 = 0;
    const float* origin = nullptr;
    int64_t rowStep = 0, depthStep = 0, channelStep = 0;
};

// Writes the taps of depth pair list e, row pair list i and W phase q for the slab's
// channels, in the order ic, kd, kh, kw: entry t is (offset into the slab, offset into
// the block's weights). Returns the count.
inline int64_t buildTaps(const Job& job, const Slab& sl, const PairLists& dp, int64_t e, const PairLists& hp,
                         int64_t i, int32_t q, int64_t* tap) {
    const int32_t kD = job.k[0], kH = job.k[1], kW = job.k[2];
    const int32_t* kws = job.phaseKw + int64_t(q) * kW;
    const int64_t* cols = job.phaseCol + int64_t(q) * kW;
    int64_t nt = 0;
    for (int64_t ic = sl.ic0; ic < sl.ic1; ++ic)
        for (int64_t p = 0; p < dp.n[e]; ++p)
            for (int64_t h = 0; h < hp.n[i]; ++h) {
                const int64_t xo = (ic - sl.ic0) * sl.channelStep + (dp.i[e * kD + p] - sl.idLo) * sl.depthStep +
                                   (hp.i[i * kH + h] - sl.rowLo) * sl.rowStep;
                const int64_t kk = (dp.k[e * kD + p] * kH + hp.k[i * kH + h]) * kW;
                for (int32_t t = 0; t < job.phaseTaps[q]; ++t, ++nt) {
                    tap[2 * nt] = xo + cols[t];
                    tap[2 * nt + 1] =
                        (job.tapMajor ? (kk + kws[t]) * job.cin + ic : ic * kD * kH * kW + kk + kws[t]) * job.B;
                }
            }
    return nt;
}

inline float activateScalar(float a, bool relu, bool relu6) {
    if (relu6) return a < 0.f ? 0.f : (a > 6.f ? 6.f : a);
    if (relu) return a < 0.f ? 0.f : a;
    return a;
}

// Writes one output row of a planar output with the activation, from its final sums:
// column m of W phase q and block b at src + ((b - b0) * bStride + q * qStride + m) * B;
// the row's column 0 is output position rowPos. L columns of a vector at a time are
// transposed into L vectors of columns, one per channel.
template <class V>
void commitRow(const Job& job, const float* src, int64_t bStride, int64_t qStride, int64_t b0, int64_t b1,
               int64_t rowPos) {
    constexpr int L = V::L;
    const int64_t B = job.B, step = job.colStep;
    const bool pairs = job.phases == 2 && step == 2;  // two phases interleave
    for (int64_t b = b0; b < b1; ++b)
        for (int r = 0; r < V::RV; ++r) {
            const int64_t c0 = b * B + r * L;
            if (c0 >= job.cout) break;
            const int lanes = int(std::min<int64_t>(L, job.cout - c0));
            const float* s = src + (b - b0) * bStride * B + r * L;
            float* out = job.out + c0 * job.outS + rowPos;
            int64_t done = 0;  // columns of every phase written as vectors
            typename V::reg v[L], u[L];
            if (job.phases == 1 || pairs) {
                const int64_t count = pairs ? std::min(job.phaseCount[0], job.phaseCount[1]) : job.phaseCount[0];
                for (; done + L <= count; done += L) {
                    for (int p = 0; p < L; ++p) v[p] = V::load(s + (done + p) * B);
                    V::transpose(v);
                    if (pairs) {
                        for (int p = 0; p < L; ++p) u[p] = V::load(s + (qStride + done + p) * B);
                        V::transpose(u);
                    }
                    for (int l = 0; l < lanes; ++l) {
                        const typename V::reg a = activate<V>(v[l], job.relu, job.relu6);
                        float* d = out + l * job.outS + done * step;
                        if (!pairs) {
                            storeOut<V>(job, d, a);
                            continue;
                        }
                        typename V::reg lo, hi;
                        V::interleave(a, activate<V>(u[l], job.relu, job.relu6), &lo, &hi);
                        storeOut<V>(job, d, lo);
                        storeOut<V>(job, d + L, hi);
                    }
                }
            }
            for (int32_t q = 0; q < job.phases; ++q)
                for (int64_t m = done; m < job.phaseCount[q]; ++m)
                    for (int l = 0; l < lanes; ++l)
                        out[l * job.outS + q + m * step] =
                            activateScalar(s[(q * qStride + m) * B + l], job.relu, job.relu6);
        }
}

// One output row's W phase for one chunk: the blocks [b0, b1) times the phase's
// columns in even tiles of at most maxColumns. Sums go to stage (column m of block b at
// stage + ((b - b0) * stageBlock + m) * B), or when null to tileBuf; the last chunk
// commits a packed output's tiles to output positions pos0 + m * colStep (a planar
// output's rows are committed whole, by commitRow).
template <class V>
void rowTiles(const Job& job, TileFn (*table)[V::M * V::RV], const float* x, const int64_t* tap, int64_t nt, int64_t count,
              int64_t b0, int64_t b1, float* stage, int64_t stageBlock, float* tileBuf, bool first, bool last,
              int64_t pos0) {
    const int64_t B = job.B;
    const int64_t per = job.pairW > 0 ? 2 : 1;  // output columns per input column (count is a multiple)
    for (int64_t b = b0; b < b1; ++b) {
        const int rv = int(std::min<int64_t>(V::RV, (job.cout - b * B + V::L - 1) / V::L));
        const int64_t most = maxColumns<V>(rv) / per * per;
        for (int64_t m0 = 0; m0 < count;) {
            const int64_t left = count - m0;
            const int64_t tiles = (left + most - 1) / most;
            const int64_t n = (left + tiles * per - 1) / (tiles * per) * per;
            float* dst = stage ? stage + ((b - b0) * stageBlock + m0) * B : tileBuf;
            const float* init = first ? job.bias + b * B : dst;
            table[rv - 1][n - 1](x + m0 / per, tap, nt, job.w + b * job.taps * B, job.pairW, init, first ? 0 : B, dst,
                                 B);
            if (last && job.outPacked) commit<V>(job, dst, rv, n, b * B, pos0 + m0 * job.colStep, job.colStep);
            m0 += n;
        }
    }
}

// The scratch of one piece, as planUnits lays it out: slab, stage, tile, row, then the
// tap lists of every W phase, whose they are, the D and H pairs and four input rows.
struct PieceMem {
    float* slab = nullptr;
    float* stage = nullptr;
    float* tileBuf = nullptr;
    float* rowBuf = nullptr;
    int64_t* taps = nullptr;  // 2 * tapEntries per W phase
    int64_t* listE = nullptr;
    int64_t* listI = nullptr;
    int64_t* listN = nullptr;
    PairLists dp, hp;
    float* split = nullptr;
};

inline PieceMem pieceMem(const Job& job, int index) {
    PieceMem m;
    const int64_t E = job.depthsPerUnit, G = job.rowsPerUnit, Q = job.phases;
    m.slab = reinterpret_cast<float*>(job.scratch + int64_t(index) * job.scratchBytes);
    m.stage = m.slab + job.slabFloats;
    m.tileBuf = m.stage + job.stageFloats;
    m.rowBuf = m.tileBuf + job.tileFloats;
    m.taps = reinterpret_cast<int64_t*>(m.rowBuf + job.rowFloats);
    m.listE = m.taps + 2 * job.tapEntries * Q;
    m.listI = m.listE + Q;
    m.listN = m.listI + Q;
    m.dp = PairLists{m.listN + Q, nullptr, nullptr, job.k[0]};
    m.dp.i = m.dp.k + E * job.k[0], m.dp.n = m.dp.i + E * job.k[0];
    m.hp = PairLists{m.dp.n + E, nullptr, nullptr, job.k[1]};
    m.hp.i = m.hp.k + G * job.k[1], m.hp.n = m.hp.i + G * job.k[1];
    m.split = reinterpret_cast<float*>(m.hp.n + G);
    return m;
}

// One output row of a unit for one chunk of input channels: depth e and row i of the
// unit, output-channel blocks [b0, b1), whether the chunk is the first and the last,
// and the output position of the row's column 0.
struct RowWork {
    int64_t e = 0, i = 0, b0 = 0, b1 = 0, rowPos = 0;
    bool first = true, last = true;
};

// Computes units [unitBegin, unitEnd) with the scratch of piece `index`. For every
// output row and chunk, tiles.phase(row, q, x, tap, ntaps) computes W phase q from the
// slab origin x with its tap list, then tiles.row(row) ends the row.
template <class V, class Tiles>
void unitLoop(const Job& job, int64_t unitBegin, int64_t unitEnd, const PieceMem& m, Tiles& tiles) {
    const int32_t kD = job.k[0], kH = job.k[1];
    const int64_t Q = job.phases;
    const PairLists& dp = m.dp;
    const PairLists& hp = m.hp;
    const int64_t dPh = job.kind == Kind::transposed ? job.s[0] : 1;
    const int64_t hPh = job.kind == Kind::transposed ? job.s[1] : 1;
    for (int64_t ui = unitBegin; ui < unitEnd; ++ui) {
        const Unit u = unitOf(job, ui);
        // Input depths and rows that the unit's taps reach.
        Slab sl;
        int64_t idHi = -1, rowHi = -1;
        sl.idLo = sl.rowLo = INT64_MAX;
        for (int64_t e = 0; e < u.depths; ++e) {
            dp.n[e] = pairsOf(job, 0, u.od0 + e, dp.k + e * kD, dp.i + e * kD);
            for (int64_t p = 0; p < dp.n[e]; ++p)  // a transposed convolution's inputs descend with k
                sl.idLo = std::min(sl.idLo, dp.i[e * kD + p]), idHi = std::max(idHi, dp.i[e * kD + p]);
        }
        for (int64_t i = 0; i < u.rows; ++i) {
            hp.n[i] = pairsOf(job, 1, u.oh0 + i, hp.k + i * kH, hp.i + i * kH);
            for (int64_t h = 0; h < hp.n[i]; ++h)
                sl.rowLo = std::min(sl.rowLo, hp.i[i * kH + h]), rowHi = std::max(rowHi, hp.i[i * kH + h]);
        }
        sl.nP = idHi >= sl.idLo ? idHi - sl.idLo + 1 : 0;
        sl.nR = rowHi >= sl.rowLo ? rowHi - sl.rowLo + 1 : 0;
        RowWork row;
        row.b0 = u.group * job.blocksPerGroup;
        row.b1 = std::min(job.blocks, row.b0 + job.blocksPerGroup);
        if (job.direct) {
            sl.rowStep = job.win, sl.depthStep = job.hin * job.win, sl.channelStep = job.inS;
        } else {
            sl.origin = m.slab, sl.rowStep = job.rowLen, sl.depthStep = sl.nR * job.rowLen;
            sl.channelStep = sl.nP * sl.depthStep;
        }
        for (sl.ic0 = 0; sl.ic0 < job.cin; sl.ic0 += job.icChunk) {
            sl.ic1 = std::min(job.cin, sl.ic0 + job.icChunk);
            row.first = sl.ic0 == 0, row.last = sl.ic1 == job.cin;
            if (job.direct) {
                const int64_t rows = sl.nP > 0 && sl.nR > 0 ? sl.idLo * job.hin + sl.rowLo : 0;
                sl.origin = job.in + sl.ic0 * job.inS + rows * job.win;
            } else if (sl.nP > 0 && sl.nR > 0)
                fillChunk<V>(job, m.slab, sl.ic0, sl.ic1, sl.idLo, sl.nP, sl.rowLo, sl.nR, m.split);
            for (int64_t q = 0; q < Q; ++q) m.listE[q] = -1;
            // Depths and rows in the order of their phases (a transposed convolution's
            // outputs of one phase share their taps), each phase ascending; the W phases
            // of a row one after the other, so that its output lines fill up together.
            for (int64_t qd = 0; qd < dPh; ++qd)
            for (int64_t e = ((qd - u.od0) % dPh + dPh) % dPh; e < u.depths; e += dPh)
            for (int64_t qh = 0; qh < hPh; ++qh)
            for (int64_t i = ((qh - u.oh0) % hPh + hPh) % hPh; i < u.rows; i += hPh) {
                row.e = e, row.i = i;
                row.rowPos = ((u.od0 + e) * job.hout + u.oh0 + i) * job.wout;
                for (int32_t q = 0; q < Q; ++q) {
                    if (job.phaseCount[q] <= 0) continue;
                    // Rows whose pairs are the list's moved by whole rows or planes reuse it
                    // from a moved origin.
                    int64_t* tap = m.taps + 2 * job.tapEntries * q;
                    int64_t sd = 0, sh = 0;
                    if (m.listE[q] < 0 || !dp.shifted(m.listE[q], e, &sd) || !hp.shifted(m.listI[q], i, &sh)) {
                        m.listE[q] = e, m.listI[q] = i, sd = sh = 0;
                        m.listN[q] = buildTaps(job, sl, dp, e, hp, i, q, tap);
                    }
                    tiles.phase(row, q, sl.origin + sd * sl.depthStep + sh * sl.rowStep, tap, m.listN[q]);
                }
                tiles.row(row);
            }
        }
    }
}

// The channel tile: vectors of output channels times output columns.
template <class V>
struct ChannelTiles {
    const Job& job;
    const PieceMem& m;
    TileFn table[V::RV][V::M * V::RV];

    ChannelTiles(const Job& j, const PieceMem& mem) : job(j), m(mem) {
        if (job.pairW > 0) TileTable<V, V::RV, V::M, true>::fill(table);
        else TileTable<V, V::RV, V::M, false>::fill(table);
    }

    float* rowStage(const RowWork& r) const {
        return m.stage + (r.e * job.rowsPerUnit + r.i) * job.phases * job.maxCount * job.B;
    }

    void phase(const RowWork& r, int32_t q, const float* x, const int64_t* tap, int64_t nt) {
        const int64_t stageBlock = job.depthsPerUnit * job.rowsPerUnit * job.phases * job.maxCount;
        // Sums across chunks in the stage; a planar output's row whole in rowBuf.
        const bool staged = !(r.last && r.first);
        float* st = staged        ? rowStage(r) + q * job.maxCount * job.B
                    : job.outPacked ? nullptr
                                    : m.rowBuf + q * job.blocksPerGroup * job.maxCount * job.B;
        rowTiles<V>(job, table, x, tap, nt, job.phaseCount[q], r.b0, r.b1, st, staged ? stageBlock : job.maxCount,
                    m.tileBuf, r.first, r.last, r.rowPos + q);
    }

    void row(const RowWork& r) {
        if (!r.last || job.outPacked) return;
        if (r.first) {
            commitRow<V>(job, m.rowBuf, job.maxCount, job.blocksPerGroup * job.maxCount, r.b0, r.b1, r.rowPos);
        } else {
            const int64_t stageBlock = job.depthsPerUnit * job.rowsPerUnit * job.phases * job.maxCount;
            commitRow<V>(job, rowStage(r), stageBlock, job.maxCount, r.b0, r.b1, r.rowPos);
        }
    }
};

// Computes units [unitBegin, unitEnd) with the tiles of kind Tiles (ChannelTiles or
// ColumnTiles) and the scratch of piece `index`.
template <class V, template <class> class Tiles>
void tiledPiece(const Job& job, int64_t unitBegin, int64_t unitEnd, int index) {
    const PieceMem m = pieceMem(job, index);
    Tiles<V> tiles(job, m);
    unitLoop<V>(job, unitBegin, unitEnd, m, tiles);
    if constexpr (V::L >= 4)
        if (job.stream) V::fence();
}

}  // namespace detail
}  // namespace conv3d
}  // namespace MNN

#endif
