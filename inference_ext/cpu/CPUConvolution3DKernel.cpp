// Driver of the CPU 3D convolutions: body choice, pads, weight packing, scratch and the per-image passes.
#include "cpu/CPUConvolution3DKernel.hpp"

#include <algorithm>
#include <cstring>
#include <new>

#include "core/Conv3DSizes.hpp"
#include "cpu/CPUConvolution3DBody.hpp"
#include "cpu/ThreadPool.hpp"

namespace MNN {
namespace conv3d {

namespace {

detail::BodyInfo bodyOf(Isa isa) {
    switch (isa) {
        case Isa::avx512: return detail::bodyAvx512();
        case Isa::avx2: return detail::bodyAvx2();
        default: return detail::bodyScalar();
    }
}

int64_t roundUp(int64_t v, int64_t m) { return (v + m - 1) / m * m; }

size_t align64(size_t bytes) { return (bytes + 63) / 64 * 64; }

bool shapeValid(const Shape& s) {
    return s.n > 0 && s.cin > 0 && s.din > 0 && s.hin > 0 && s.win > 0 && s.cout > 0 && s.dout > 0 &&
           s.hout > 0 && s.wout > 0;
}

bool paramsValid(const Params& p) {
    for (int a = 0; a < 3; ++a)
        if (p.kernel[a] <= 0 || p.stride[a] <= 0 || p.dilation[a] <= 0 || p.pad[a] < 0) return false;
    return true;
}

}  // namespace

int rowBlock(Isa isa) { return bodyOf(isa).block; }

void resolvePads(Kind kind, const Params& p, const Shape& s, int64_t pads[3]) {
    const int64_t in[3] = {s.din, s.hin, s.win};
    const int64_t out[3] = {s.dout, s.hout, s.wout};
    for (int a = 0; a < 3; ++a) {
        if (!p.same) {
            pads[a] = p.pad[a];
            continue;
        }
        pads[a] = sameTotalPad(kind == Kind::transposed, in[a], out[a], p.kernel[a], p.stride[a], p.dilation[a]) / 2;
    }
}

PackedWeights packWeights(const float* weights, int64_t cout, int64_t cin, int64_t kvol, bool inputMajor,
                          Isa isa) {
    PackedWeights pw;
    pw.cout = cout;
    pw.taps = cin * kvol;
    pw.block = rowBlock(isa);
    pw.tapMajor = inputMajor;
    pw.isa = isa;
    const int64_t R = pw.block;
    const int64_t blocks = (cout + R - 1) / R;
    pw.data.assign(size_t(blocks * pw.taps * R), 0.f);
    for (int64_t oc = 0; oc < cout; ++oc) {
        float* dst = pw.data.data() + (oc / R) * pw.taps * R + oc % R;
        for (int64_t ic = 0; ic < cin; ++ic)
            for (int64_t t = 0; t < kvol; ++t) {
                const int64_t src = inputMajor ? (ic * cout + oc) * kvol + t : (oc * cin + ic) * kvol + t;
                dst[(inputMajor ? t * cin + ic : ic * kvol + t) * R] = weights[src];
            }
    }
    return pw;
}

namespace {

// Units a call aims at per thread: the threads take them a few at a time from one
// counter, so that a thread that is held up leaves its share to the others.
constexpr int64_t kUnitsPerThread = 8;
// The units of a call are handed out in turns small enough that each thread gets
// this many turns, at least.
constexpr int64_t kTakesPerThread = 16;
// Output columns a unit aims at: rows of one depth, then rows of all its depths. Where
// the kernel spans several input rows or depths, larger units copy each input row into
// fewer slabs (a unit of E depths and G rows of a 3x3x3 convolution copies (E + 2)(G + 2)
// input rows for its E G output rows; measured: 6 to 13% faster at 8 x 4 rows than at
// 2 x 5). They are taken where the layer has enough of them for `wanted` pieces; a
// kernel of one row and depth copies every input row once at any size.
struct UnitColumns {
    int64_t rows, unit;
};
UnitColumns unitColumns(const detail::Job& job, int64_t wanted) {
    constexpr UnitColumns large{1536, 6144};
    if ((job.k[0] > 1 || job.k[1] > 1) && job.outS >= wanted * large.unit) return large;
    return {512, 2048};
}
// Budgets in one core's second-level cache: the bytes that a unit keeps hot while it
// runs one chunk of input channels (its slab and the chunk's weights), a quarter of it,
// and the partial sums it keeps between chunks, half of it.
int64_t chunkBytes() { return cpuCacheBytes(2) / 4; }
int64_t stageBytes() { return cpuCacheBytes(2) / 2; }
// Budget of one block's weights for a chunk of a convolution's input channels: a third
// of one core's first-level cache, so that a tile reads them from there beside its slab
// rows (measured: 3x3x3 layers of 32 to 128 channels 3 to 11% faster in chunks of 4
// input channels than of 8 to 32, the partial sums' round trips included). A transposed
// convolution's tile reads only its phase's share of the weights: it keeps the larger chunks.
int64_t chunkWeightBytes() { return cpuCacheBytes(1) / 3; }
// Convolutions with fewer taps per output than this take column tiles (see chooseTiles).
constexpr int64_t kFewTaps = 128;
// Pointwise convolutions whose weight vectors take more than this go through the slab.
constexpr int64_t kPointwiseWeightBytes = 32 << 10;
// Outputs larger than this are stored past the caches.
constexpr double kStreamBytes = 64 << 20;

// Everything a call derives from its sizes before it touches data.
struct Plan {
    detail::Job job;
    detail::BodyInfo body{};
    std::vector<int64_t> phaseCol, phaseCount;
    std::vector<int32_t> phaseKw, phaseTaps;
    int pieces = 1;
    int64_t units = 0;
    size_t biasBytes = 0, pieceBytes = 0;
    // A pointwise convolution: its weights, bias and mask vectors, pointwiseBytes from
    // byte pointwiseAt of the scratch (after the bias).
    bool pointwise = false;
    size_t pointwiseAt = 0, pointwiseBytes = 0;
};

// Whether a call is a pointwise convolution that the body computes in place between
// packed tensors (when both are packed), and its tiles. Only while its weight vectors
// stay in the first-level cache (measured: 32 to 18 channels twice as fast as in
// channel tiles, 64 to 64 channels slower).
void planPointwise(Kind kind, const Shape& s, Plan& pl) {
    detail::Job& job = pl.job;
    pl.pointwise = false;
    if (kind != Kind::convolution || pl.body.pointwise == nullptr) return;
    for (int a = 0; a < 3; ++a)
        if (job.k[a] != 1 || job.s[a] != 1 || job.pad[a] != 0) return;
    if (s.din != s.dout || s.hin != s.hout || s.win != s.wout) return;
    const int64_t L = pl.body.lanes;
    if (s.cin * ((s.cout + 3) / 4) * L * int64_t(sizeof(float)) > kPointwiseWeightBytes) return;
    pl.pointwise = true;
    job.pw.groups = (s.cout + 3) / 4;
    job.pw.units = job.outS / (L / 4);
    const int64_t tiles = (job.pw.groups + pl.body.pointGroups - 1) / pl.body.pointGroups;
    job.pw.g = int((job.pw.groups + tiles - 1) / tiles);
    job.pw.j = detail::pointwiseVectors(job.pw.g, pl.body.colJ, pl.body.colAcc, pl.body.registers);
    pl.pointwiseBytes = size_t((s.cin + 1) * job.pw.groups + 1) * size_t(L) * sizeof(float);
}

// Fills the pointwise vectors at `at` (pointwiseBytes) from the packed weights and bias.
void fillPointwise(const Plan& pl, const PackedWeights& w, const float* bias, float* at, detail::Job& job) {
    const int64_t L = pl.body.lanes, G = job.pw.groups, B = w.block;
    float* wx = at;
    float* bx = wx + job.cin * G * L;
    float* mask = bx + G * L;
    for (int64_t g = 0; g < G; ++g)
        for (int64_t l = 0; l < L; ++l) {
            const int64_t oc = 4 * g + l % 4;
            const bool real = oc < job.cout;
            bx[g * L + l] = real ? bias[oc] : 0.f;
            for (int64_t ic = 0; ic < job.cin; ++ic)
                wx[(ic * G + g) * L + l] = real ? w.data[size_t((oc / B) * w.taps * B + ic * B + oc % B)] : 0.f;
        }
    for (int64_t l = 0; l < L; ++l) {
        const uint32_t bits = 4 * (G - 1) + l % 4 < job.cout ? 0xFFFFFFFFu : 0u;
        std::memcpy(mask + l, &bits, sizeof bits);
    }
    job.pw.weights = wx, job.pw.bias = bx, job.pw.mask = job.cout % 4 != 0 ? mask : nullptr;
}

// W phases and the slab's columns (see detail::Job). Throws std::bad_alloc.
void planColumns(Kind kind, const Shape& s, int32_t kW, int32_t sW, int32_t dW, Plan& pl) {
    detail::Job& job = pl.job;
    if (kind == Kind::convolution) {
        job.phases = 1, job.colStep = 1;
        job.phaseLen = s.wout + int64_t(kW - 1) * dW / sW;
        job.rowLen = job.phaseLen * sW;
        pl.phaseKw.resize(size_t(kW)), pl.phaseCol.resize(size_t(kW));
        pl.phaseTaps.assign(1, kW), pl.phaseCount.assign(1, s.wout);
        for (int32_t kw = 0; kw < kW; ++kw) {
            const int64_t c = int64_t(kw) * dW;
            pl.phaseKw[size_t(kw)] = kw;
            pl.phaseCol[size_t(kw)] = (c % sW) * job.phaseLen + c / sW;
        }
        return;
    }
    if (kW == 2 && sW == 2 && dW == 1 && job.pad[2] == 0 && s.wout == 2 * s.win) {
        // Kernel and stride 2 along W: output columns 2i and 2i + 1 read input column i
        // alone, with taps kw 0 and 1 (paired tiles).
        job.phases = 1, job.colStep = 1, job.lead = 0, job.rowLen = s.win;
        job.pairW = (job.tapMajor ? s.cin : 1) * job.B;
        pl.phaseKw.assign(1, 0), pl.phaseCol.assign(1, 0), pl.phaseTaps.assign(1, 1), pl.phaseCount.assign(1, s.wout);
        return;
    }
    job.phases = sW, job.colStep = sW;
    pl.phaseCol.assign(size_t(sW) * size_t(kW), 0);
    pl.phaseKw.assign(size_t(sW) * size_t(kW), 0);
    pl.phaseTaps.assign(size_t(sW), 0);
    pl.phaseCount.assign(size_t(sW), 0);
    // Output column ow = q + sW m meets input column m + b for each tap kw with
    // q + pW - kw dW = sW b; lead zeros keep every m + b >= 0 addressable.
    int64_t lead = 0;
    for (int32_t q = 0; q < sW; ++q)
        for (int32_t kw = 0; kw < kW; ++kw) {
            const int64_t l = q + job.pad[2] - int64_t(kw) * dW;
            if (l % sW == 0) lead = std::max(lead, -(l / sW));
        }
    int64_t rowLen = lead + s.win;
    for (int32_t q = 0; q < sW; ++q) {
        const int64_t count = q < s.wout ? (s.wout - q + sW - 1) / sW : 0;
        pl.phaseCount[size_t(q)] = count;
        for (int32_t kw = 0; kw < kW; ++kw) {
            const int64_t l = q + job.pad[2] - int64_t(kw) * dW;
            if (l % sW != 0) continue;
            const size_t i = size_t(q) * size_t(kW) + size_t(pl.phaseTaps[size_t(q)]++);
            pl.phaseKw[i] = kw;
            pl.phaseCol[i] = lead + l / sW;
            rowLen = std::max(rowLen, lead + l / sW + count);
        }
    }
    job.lead = lead;
    job.rowLen = rowLen;
}

// Input indices along D (axis 0) or H (axis 1) that `outputs` consecutive output
// indices read, at most.
int64_t slabSpan(const detail::Job& job, int axis, int64_t outputs) {
    const int64_t span = int64_t(job.k[axis] - 1) * job.d[axis];
    if (job.kind == Kind::convolution) return (outputs - 1) * job.s[axis] + span + 1;
    return (outputs - 1 + span) / job.s[axis] + 2;
}

// Unit shapes: rows of one depth up to `rows` output columns, then depths, aiming at
// `columns` output columns per unit, and fewer where that leaves some of the `wanted`
// pieces without work.
void shapeUnits(const Shape& s, int64_t rows, int64_t columns, int64_t wanted, detail::Job& job) {
    const int64_t rowColumns = std::max<int64_t>(1, s.wout);
    rows = std::min(rows, columns);
    job.rowsPerUnit = std::max<int64_t>(1, std::min<int64_t>(rows / rowColumns, s.hout));
    job.depthsPerUnit = std::max<int64_t>(1, std::min<int64_t>(columns / (rowColumns * job.rowsPerUnit), s.dout));
    for (;;) {
        job.unitsPerDepth = (s.hout + job.rowsPerUnit - 1) / job.rowsPerUnit;
        const int64_t rowUnits = (s.dout + job.depthsPerUnit - 1) / job.depthsPerUnit * job.unitsPerDepth;
        if (rowUnits >= wanted || (job.depthsPerUnit == 1 && job.rowsPerUnit == 1)) break;
        if (job.depthsPerUnit > 1) job.depthsPerUnit = (job.depthsPerUnit + 1) / 2;
        else job.rowsPerUnit = (job.rowsPerUnit + 1) / 2;
    }
}

// Input channels per chunk for the current unit shape (all of them when they fit),
// from the floats of one channel's slab (set in *slabChannel).
int64_t chunkOf(const Shape& s, const detail::Job& job, int64_t* slabChannel) {
    *slabChannel = slabSpan(job, 0, job.depthsPerUnit) * slabSpan(job, 1, job.rowsPerUnit) * job.rowLen;
    const int64_t perChannel =
        (*slabChannel + int64_t(job.k[0]) * job.k[1] * job.k[2] * job.blocksPerGroup * job.B) * int64_t(sizeof(float));
    int64_t chunk = std::max<int64_t>(1, std::min<int64_t>(s.cin, chunkBytes() / perChannel));
    if (job.kind == Kind::convolution)
        chunk = std::max<int64_t>(1, std::min(chunk, chunkWeightBytes() / (int64_t(job.k[0]) * job.k[1] * job.k[2] *
                                                                            job.B * int64_t(sizeof(float)))));
    const int64_t chunks = (s.cin + chunk - 1) / chunk;
    chunk = (s.cin + chunks - 1) / chunks;  // even chunks
    return chunks > 1 ? roundUp(chunk, 4) : chunk;  // whole groups of a packed input
}

// Cycles of one tap of a row's column tiles, tiles of n channels by nj vectors of
// columns: two fused multiply-adds a cycle, or the loads (a broadcast weight counts 1.5,
// a vector of slab columns, which mostly spans two cache lines, 4; two a cycle), and a
// fixed cost per tile and tap for the tap list, the loop and the chains' latency. The
// weights are fitted to measurements on AVX-512: tiles of fewer than 24 accumulators,
// or of more vectors of columns, lose more than the count of their operations says.
double tileCycles(int64_t tiles, int64_t n, int64_t nj) {
    return double(tiles) * (std::max(double(n * nj) / 2, (1.5 * double(n) + 4.0 * double(nj)) / 2) + 8.0);
}

// Even split of `count` into tiles of at most `most`, each a multiple of `step` but the
// last: the number of tiles and the largest.
void split(int64_t count, int64_t most, int64_t step, int64_t* tiles, int64_t* size) {
    *tiles = (count + most - 1) / most;
    *size = std::min(count, (count + *tiles * step - 1) / (*tiles * step) * step);
}

// Whether a convolution takes column tiles, and their shape. Column tiles serve the
// layers whose output channels do not fill one block of the channel tile (with empty
// lanes, or with one vector of channels that loads a broadcast per multiply-add), and
// those with few taps per output (kFewTaps), where a channel tile's passes through its
// tile buffer weigh as much as its multiply-adds (measured: a first layer of one input
// channel and 27 taps runs about 1.5 times as fast in column tiles). They
// hold whole groups of four channels (a multiple of 4, or all of them) and take the
// shape of fewest cycles by tileCycles for a row of output columns.
void chooseTiles(Kind kind, const Shape& s, const detail::BodyInfo& body, detail::Job& job) {
    job.col.co = job.col.j = 0;
    job.col.pad = roundUp(s.wout, body.lanes);
    job.col.on = kind == Kind::convolution && (s.cout < job.B || job.taps < kFewTaps);
    if (!job.col.on) return;
    const int64_t cb = std::min<int64_t>(s.cout, job.B);
    const int64_t nv = (s.wout + body.lanes - 1) / body.lanes;
    double best = 0;
    for (int co = 1; co <= std::min<int64_t>(body.colCo, cb); ++co) {
        if (co % 4 != 0 && co != cb) continue;
        const int64_t most = std::min<int64_t>(detail::columnVectors(co, body.colJ, body.colAcc, body.registers), nv);
        for (int j = 1; j <= most; ++j) {
            int64_t tc, n, tj, nj;
            split(cb, co, 4, &tc, &n);
            split(nv, j, 1, &tj, &nj);
            const double c = tileCycles(tc * tj, n, nj);
            if (job.col.co == 0 || c < best) best = c, job.col.co = co, job.col.j = j;
        }
    }
}

// Sizes the units (depths, rows, channel groups), the input-channel chunk and the
// scratch of one piece.
void planUnits(const Shape& s, int threads, Plan& pl) {
    detail::Job& job = pl.job;
    const int64_t wanted = threads > 1 ? int64_t(threads) * kUnitsPerThread : 1;
    const UnitColumns aim = unitColumns(job, wanted);
    shapeUnits(s, aim.rows, aim.unit, wanted, job);
    auto group = [&] {
        const int64_t rowUnits = (s.dout + job.depthsPerUnit - 1) / job.depthsPerUnit * job.unitsPerDepth;
        job.ocGroups = std::max<int64_t>(1, std::min<int64_t>(job.blocks, (wanted + rowUnits - 1) / rowUnits));
        job.blocksPerGroup = (job.blocks + job.ocGroups - 1) / job.ocGroups;
        job.ocGroups = (job.blocks + job.blocksPerGroup - 1) / job.blocksPerGroup;
        pl.units = rowUnits * job.ocGroups;
    };
    group();
    int64_t slabChannel = 0;
    job.icChunk = chunkOf(s, job, &slabChannel);
    const bool chunked = job.icChunk < s.cin;
    if (chunked) {
        // Partial sums of every output of a unit are kept between chunks: fewer
        // columns per unit keep them within their budget.
        const int64_t perColumn = job.blocksPerGroup * job.B * int64_t(sizeof(float));
        shapeUnits(s, aim.rows, std::max<int64_t>(1, std::min(aim.unit, stageBytes() / perColumn)), wanted, job);
        group();
        job.icChunk = chunkOf(s, job, &slabChannel);
    }
    pl.pieces = int(std::max<int64_t>(1, std::min<int64_t>(threads, pl.units)));
    job.slabFloats = roundUp(job.icChunk * slabChannel, 16);
    job.stageFloats = job.icChunk < s.cin ? job.blocksPerGroup * job.depthsPerUnit * job.rowsPerUnit * job.phases *
                                                job.maxCount * job.B
                                          : 0;
    job.tapEntries = job.icChunk * job.k[0] * job.k[1] * job.k[2];
    if (job.col.on) {
        // Column tiles keep the sums of a channel's row together, col.pad floats long.
        if (job.stageFloats > 0)
            job.stageFloats = job.blocksPerGroup * job.B * job.depthsPerUnit * job.rowsPerUnit * job.col.pad;
        job.tileFloats = int64_t(pl.body.colAcc) * pl.body.lanes;
        job.rowFloats = 0;
    } else {
        job.tileFloats = int64_t(pl.body.columnsWide) * job.B;
        job.rowFloats = job.phases * job.blocksPerGroup * job.maxCount * job.B;
    }
    // Floats: slab, stage, one tile, one row; integers: a tap list per W phase and whose it is,
    // D pairs, H pairs; then four input rows.
    const int64_t floats = job.slabFloats + job.stageFloats + job.tileFloats + job.rowFloats;
    const int64_t ints = (2 * job.tapEntries + 3) * job.phases + (2 * job.k[0] + 1) * job.depthsPerUnit +
                         (2 * job.k[1] + 1) * job.rowsPerUnit;
    pl.pieceBytes = align64(size_t(floats) * sizeof(float) + size_t(ints) * sizeof(int64_t) +
                            size_t(4 * s.win) * sizeof(float));
    job.scratchBytes = int64_t(pl.pieceBytes);
}

Status makePlan(Kind kind, const Params& p, const Shape& s, const PackedWeights& w, int threads, Plan& pl) {
    const int64_t kvol = int64_t(p.kernel[0]) * p.kernel[1] * p.kernel[2];
    if (!shapeValid(s) || !paramsValid(p) || !cpuSupports(w.isa) || w.cout != s.cout || w.taps != s.cin * kvol)
        return Status::invalid;
    pl.body = bodyOf(w.isa);
    detail::Job& job = pl.job;
    job.kind = kind;
    job.cin = s.cin, job.din = s.din, job.hin = s.hin, job.win = s.win, job.inS = s.din * s.hin * s.win;
    job.cout = s.cout, job.dout = s.dout, job.hout = s.hout, job.wout = s.wout;
    job.outS = s.dout * s.hout * s.wout;
    for (int a = 0; a < 3; ++a) job.k[a] = p.kernel[a], job.s[a] = p.stride[a], job.d[a] = p.dilation[a];
    resolvePads(kind, p, s, job.pad);
    job.relu = p.relu, job.relu6 = p.relu6;
    job.taps = w.taps, job.B = w.block, job.blocks = (s.cout + w.block - 1) / w.block;
    job.tapMajor = w.tapMajor;
    try {
        planColumns(kind, s, p.kernel[2], p.stride[2], p.dilation[2], pl);
    } catch (const std::bad_alloc&) {
        return Status::outOfMemory;
    }
    job.maxCount = *std::max_element(pl.phaseCount.begin(), pl.phaseCount.end());
    // Rows of 16 floats and one spare line keep the slab's rows off one cache set.
    job.rowLen = roundUp(job.rowLen, 16) + 16;
    chooseTiles(kind, s, pl.body, job);
    // An output far larger than the caches goes past them.
    job.stream = double(s.n * s.cout) * double(job.outS) * sizeof(float) > kStreamBytes;
    planUnits(s, threads, pl);
    planPointwise(kind, s, pl);
    pl.pointwiseAt = align64(size_t(job.blocks * job.B) * sizeof(float));
    pl.biasBytes = pl.pointwiseAt + align64(pl.pointwiseBytes);
    return Status::ok;
}

}  // namespace

Status scratchSize(Kind kind, const Params& p, const Shape& s, const PackedWeights& w, int threads, size_t* bytes) {
    Plan pl;
    const Status st = makePlan(kind, p, s, w, threads, pl);
    if (st == Status::ok) *bytes = pl.biasBytes + size_t(pl.pieces) * pl.pieceBytes;
    return st;
}

Status run(Kind kind, const Params& p, const Shape& s, const PackedWeights& w, const float* bias,
           const float* in, const Layout& inLayout, float* out, const Layout& outLayout, int threads,
           const ParallelFor& parallel, char* scratch) {
    if (!in || !out || !bias || !scratch) return Status::invalid;
    Plan pl;
    const Status st = makePlan(kind, p, s, w, threads, pl);
    if (st != Status::ok) return st;
    detail::Job& job = pl.job;
    job.phaseKw = pl.phaseKw.data(), job.phaseCol = pl.phaseCol.data();
    job.phaseTaps = pl.phaseTaps.data(), job.phaseCount = pl.phaseCount.data();
    job.w = w.data.data();
    job.inPacked = inLayout.packed, job.outPacked = outLayout.packed;
    // A 1x1x1 convolution of a planar input, unstrided and unpadded along W, reads its
    // input rows where they lie (the layouts are known only here). Column tiles read
    // whole vectors of columns, so there a row must hold whole vectors for its last ones
    // to stay within the input.
    job.direct = kind == Kind::convolution && !job.inPacked && job.k[0] == 1 && job.k[1] == 1 && job.k[2] == 1 &&
                 job.s[2] == 1 && job.pad[2] == 0 && s.wout == s.win && (!job.col.on || s.win % pl.body.lanes == 0);
    char* block = scratch;
    float* paddedBias = reinterpret_cast<float*>(block);
    std::memset(paddedBias, 0, pl.biasBytes);
    std::memcpy(paddedBias, bias, size_t(s.cout) * sizeof(float));
    job.bias = paddedBias;
    job.scratch = block + pl.biasBytes;

    const int64_t inBatch = inLayout.batchStride > 0 ? inLayout.batchStride
                            : inLayout.packed      ? roundUp(s.cin, 4) * job.inS
                                                   : s.cin * job.inS;
    const int64_t outBatch = outLayout.batchStride > 0 ? outLayout.batchStride
                             : outLayout.packed      ? roundUp(s.cout, 4) * job.outS
                                                     : s.cout * job.outS;
    int T = pl.pieces;
    int64_t units = pl.units;
    detail::PieceFn piece = job.col.on ? pl.body.columns : pl.body.piece;
    if (pl.pointwise && inLayout.packed && outLayout.packed) {
        fillPointwise(pl, w, bias, reinterpret_cast<float*>(block + pl.pointwiseAt), job);
        piece = pl.body.pointwise;
        units = std::max<int64_t>(1, job.pw.units);
        T = int(std::min<int64_t>(std::max(1, threads), units));
    }
    // Every piece takes units in turns of `take`, with its own scratch.
    const int64_t take = std::max<int64_t>(1, units / (int64_t(T) * kTakesPerThread));
    for (int64_t n = 0; n < s.n; ++n) {
        job.in = in + n * inBatch;
        job.out = out + n * outBatch;
        shareUnits(parallel, T, units, take, [&job, piece](int64_t u0, int64_t u1, int t) { piece(job, u0, u1, t); });
    }
    return Status::ok;
}

}  // namespace conv3d
}  // namespace MNN
