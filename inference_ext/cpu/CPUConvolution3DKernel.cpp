// Driver of the CPU 3D convolutions: body choice, pads, weight packing, scratch and the per-image passes.
#include "inference_ext/cpu/CPUConvolution3DKernel.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include <sys/mman.h>

#include "inference_ext/cpu/CPUConvolution3DBody.hpp"

namespace MNN {
namespace conv3d {

namespace {

Isa probeIsa() {
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f")) return Isa::avx512;
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) return Isa::avx2;
    return Isa::scalar;
}

detail::BodyInfo bodyOf(Isa isa) {
    switch (isa) {
        case Isa::avx512: return detail::bodyAvx512();
        case Isa::avx2: return detail::bodyAvx2();
        default: return detail::bodyScalar();
    }
}

int64_t roundUp(int64_t v, int64_t m) { return (v + m - 1) / m * m; }

// One block of scratch memory per thread that runs convolutions, kept between
// calls: fresh pages cost a fault and a clear on first touch, which on some hosts
// costs more than the convolution itself. Blocks of a few MiB and more are aligned
// to 2 MiB and marked for huge pages. releaseScratch gives the block back.
struct ScratchBlock {
    void* data = nullptr;
    size_t bytes = 0;
    ~ScratchBlock() { std::free(data); }
};

thread_local ScratchBlock tScratch;

// The calling thread's block, grown to at least `bytes`; null when memory runs out.
void* scratch(size_t bytes) {
    if (bytes <= tScratch.bytes) return tScratch.data;
    std::free(tScratch.data);
    tScratch.data = nullptr, tScratch.bytes = 0;
    constexpr size_t huge = size_t(2) << 20;
    if (bytes < 2 * huge) {
        tScratch.data = std::malloc(bytes);
    } else {
        bytes = (bytes + huge - 1) / huge * huge;
        tScratch.data = std::aligned_alloc(huge, bytes);
        if (tScratch.data) madvise(tScratch.data, bytes, MADV_HUGEPAGE);
    }
    if (tScratch.data) tScratch.bytes = bytes;
    return tScratch.data;
}

size_t align64(size_t bytes) { return (bytes + 63) / 64 * 64; }

// Where the scratch copy of one image's input comes from and how its rows are laid out.
struct Fill {
    const float* src = nullptr;
    bool packed = false;
    int64_t cin = 0, din = 0, hin = 0, win = 0;
    float* dst = nullptr;
    int64_t rowLen = 0;
    int64_t planeStride = 0;  // floats between the channels of the copy
    int64_t lead = 0;      // transposed: zeros before column 0
    int64_t padW = 0;      // convolution: begin pad of W
    int64_t strideW = 1;   // convolution: phases of a row
    int64_t phaseLen = 0;  // convolution: floats per phase
    bool convolution = true;
};

// Writes one scratch row: zeros everywhere but at the input's columns.
void fillRow(const Fill& f, float* dst, const float* src, int64_t srcStep) {
    std::memset(dst, 0, size_t(f.rowLen) * sizeof(float));
    if (!f.convolution) {
        float* d = dst + f.lead;
        if (srcStep == 1) {
            std::memcpy(d, src, size_t(f.win) * sizeof(float));
        } else {
            for (int64_t iw = 0; iw < f.win; ++iw) d[iw] = src[iw * srcStep];
        }
        return;
    }
    // Phase ph holds the padded columns c = j sW + ph, that is input column c - pW.
    for (int64_t ph = 0; ph < f.strideW; ++ph) {
        float* d = dst + ph * f.phaseLen;
        const int64_t lo = f.padW > ph ? (f.padW - ph + f.strideW - 1) / f.strideW : 0;
        const int64_t hi = std::min(f.phaseLen, (f.win - 1 + f.padW - ph) / f.strideW + 1);
        const float* sp = src + (lo * f.strideW + ph - f.padW) * srcStep;
        const int64_t step = f.strideW * srcStep;
        if (step == 1) {
            if (hi > lo) std::memcpy(d + lo, sp, size_t(hi - lo) * sizeof(float));
            continue;
        }
        for (int64_t j = lo; j < hi; ++j, sp += step) d[j] = *sp;
    }
}

// Fills units [begin, end): a unit is one (ic, id, ih) row, or for a packed source the
// four rows of one channel group at (id, ih), which share their cache lines.
void fillUnits(const Fill& f, int64_t begin, int64_t end) {
    const int64_t plane = f.din * f.hin;
    const int64_t sin = plane * f.win;
    for (int64_t u = begin; u < end; ++u) {
        const int64_t c = u / plane, dh = u % plane;
        if (!f.packed) {
            fillRow(f, f.dst + c * f.planeStride + dh * f.rowLen, f.src + c * sin + dh * f.win, 1);
            continue;
        }
        const int64_t lanes = std::min<int64_t>(4, f.cin - c * 4);
        for (int64_t lane = 0; lane < lanes; ++lane) {
            const int64_t ic = c * 4 + lane;
            fillRow(f, f.dst + ic * f.planeStride + dh * f.rowLen, f.src + c * 4 * sin + dh * f.win * 4 + lane, 4);
        }
    }
}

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

Isa bestIsa() {
    static const Isa isa = probeIsa();
    return isa;
}

bool isaSupported(Isa isa) {
    switch (bestIsa()) {
        case Isa::avx512: return true;
        case Isa::avx2: return isa != Isa::avx512;
        default: return isa == Isa::scalar;
    }
}

const char* isaName(Isa isa) {
    switch (isa) {
        case Isa::avx512: return "avx512";
        case Isa::avx2: return "avx2";
        default: return "scalar";
    }
}

void releaseScratch() {
    std::free(tScratch.data);
    tScratch.data = nullptr, tScratch.bytes = 0;
}

int rowBlock(Isa isa) { return bodyOf(isa).block; }

void resolvePads(Kind kind, const Params& p, const Shape& s, int64_t pads[3]) {
    const int64_t in[3] = {s.din, s.hin, s.win};
    const int64_t out[3] = {s.dout, s.hout, s.wout};
    for (int a = 0; a < 3; ++a) {
        if (!p.same) {
            pads[a] = p.pad[a];
            continue;
        }
        const int64_t span = int64_t(p.kernel[a] - 1) * p.dilation[a];
        const int64_t total = kind == Kind::convolution ? (out[a] - 1) * p.stride[a] + span + 1 - in[a]
                                                        : in[a] * p.stride[a] + span - out[a];
        pads[a] = std::max<int64_t>(0, total) / 2;
    }
}

int64_t convOutputSize(int64_t in, int64_t k, int64_t s, int64_t d, int64_t padBegin, int64_t padEnd) {
    return (in + padBegin + padEnd - (k - 1) * d - 1) / s + 1;
}

int64_t deconvOutputSize(int64_t in, int64_t k, int64_t s, int64_t d, int64_t padBegin, int64_t padEnd,
                         int64_t outPad) {
    return (in - 1) * s + (k - 1) * d + 1 - padBegin - padEnd + outPad;
}

PackedWeights packWeights(const float* weights, int64_t cout, int64_t cin, int64_t kvol, bool inputMajor,
                          Isa isa) {
    PackedWeights pw;
    pw.cout = cout;
    pw.taps = cin * kvol;
    pw.block = rowBlock(isa);
    pw.isa = isa;
    const int64_t R = pw.block;
    const int64_t blocks = (cout + R - 1) / R;
    pw.data.assign(size_t(blocks * pw.taps * R), 0.f);
    for (int64_t oc = 0; oc < cout; ++oc) {
        float* dst = pw.data.data() + (oc / R) * pw.taps * R + oc % R;
        for (int64_t ic = 0; ic < cin; ++ic)
            for (int64_t t = 0; t < kvol; ++t) {
                const int64_t src = inputMajor ? (ic * cout + oc) * kvol + t : (oc * cin + ic) * kvol + t;
                dst[(ic * kvol + t) * R] = weights[src];
            }
    }
    return pw;
}

namespace {

constexpr int64_t kPiecesPerThread = 4;

// Everything a call derives from its sizes before it touches data.
struct Plan {
    detail::Job job;
    detail::BodyInfo body{};
    Fill fill;
    std::vector<int64_t> kwOff, phaseOff;
    std::vector<int32_t> phaseKw, phaseCount;
    int T = 1;
    size_t xBytes = 0, tapBytes = 0, stageBytes = 0;
};

// Tap column offsets within a scratch row (see detail::Job). Throws std::bad_alloc.
void planColumns(Kind kind, const Shape& s, int64_t L, int32_t kW, int32_t sW, int32_t dW, Plan& pl) {
    detail::Job& job = pl.job;
    Fill& fill = pl.fill;
    if (kind == Kind::convolution) {
        fill.padW = job.pad[2];
        fill.strideW = sW;
        fill.phaseLen = roundUp(s.wout, L) + int64_t(kW - 1) * dW / sW;
        fill.rowLen = fill.phaseLen * sW;
        pl.kwOff.resize(size_t(kW));
        for (int32_t kw = 0; kw < kW; ++kw) {
            const int64_t c = int64_t(kw) * dW;
            pl.kwOff[size_t(kw)] = (c % sW) * fill.phaseLen + c / sW;
        }
        return;
    }
    fill.convolution = false;
    pl.phaseOff.assign(size_t(sW) * size_t(kW), 0);
    pl.phaseKw.assign(size_t(sW) * size_t(kW), 0);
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
        const int64_t count = roundUp((s.wout - q + sW - 1) / sW, L);
        for (int32_t kw = 0; kw < kW; ++kw) {
            const int64_t l = q + job.pad[2] - int64_t(kw) * dW;
            if (l % sW != 0) continue;
            const size_t i = size_t(q) * size_t(kW) + size_t(pl.phaseCount[size_t(q)]++);
            pl.phaseKw[i] = kw;
            pl.phaseOff[i] = lead + l / sW;
            rowLen = std::max(rowLen, lead + l / sW + count);
        }
    }
    fill.lead = lead;
    fill.rowLen = rowLen;
}

Status makePlan(Kind kind, const Params& p, const Shape& s, const PackedWeights& w, const Layout& outLayout,
                int threads, Plan& pl) {
    const int64_t kvol = int64_t(p.kernel[0]) * p.kernel[1] * p.kernel[2];
    if (!shapeValid(s) || !paramsValid(p) || !isaSupported(w.isa) || w.cout != s.cout || w.taps != s.cin * kvol)
        return Status::invalid;
    pl.body = bodyOf(w.isa);
    const int64_t L = pl.body.lanes;
    detail::Job& job = pl.job;
    job.kind = kind;
    job.cin = s.cin, job.din = s.din, job.hin = s.hin;
    job.cout = s.cout, job.dout = s.dout, job.hout = s.hout, job.wout = s.wout;
    for (int a = 0; a < 3; ++a) job.k[a] = p.kernel[a], job.s[a] = p.stride[a], job.d[a] = p.dilation[a];
    resolvePads(kind, p, s, job.pad);
    job.w = w.data.data(), job.block = w.block, job.taps = w.taps;
    job.outPacked = outLayout.packed;
    job.outS = s.dout * s.hout * s.wout;
    job.relu = p.relu, job.relu6 = p.relu6;
    pl.fill.cin = s.cin, pl.fill.din = s.din, pl.fill.hin = s.hin, pl.fill.win = s.win;
    try {
        planColumns(kind, s, L, p.kernel[2], p.stride[2], p.dilation[2], pl);
    } catch (const std::bad_alloc&) {
        return Status::outOfMemory;
    }
    // Channel planes are skewed by one cache line so that the same row of many
    // channels does not fall into one cache set when a plane is a multiple of 4 KiB.
    job.xH = pl.fill.rowLen;
    job.xD = s.hin * job.xH;
    job.xC = s.din * job.xD + 16;
    pl.fill.planeStride = job.xC;
    // With several threads the rows go out in a few pieces per thread, taken in
    // turn from the pool's counter, so that a thread held up by the machine does
    // not hold up the whole call.
    const int64_t items = s.dout * s.hout;
    const int64_t pieces = threads > 1 ? int64_t(threads) * kPiecesPerThread : 1;
    pl.T = int(std::max<int64_t>(1, std::min<int64_t>(pieces, items)));
    job.stageStride = roundUp(s.wout, L);
    job.tapScratchLen = 2 * (2 * w.taps + s.cin + 1);
    // A pass covers as many input channels as keep its input rows and weights
    // within about 32 KiB.
    const int64_t perChannel =
        (int64_t(p.kernel[0]) * p.kernel[1] * std::min(pl.fill.rowLen, job.stageStride + 64) +
         kvol * roundUp(s.cout, w.block)) * int64_t(sizeof(float));
    job.icChunk = std::max<int64_t>(1, (32 << 10) / perChannel);
    pl.xBytes = align64(size_t(s.cin * job.xC + L) * sizeof(float));
    pl.tapBytes = align64(size_t(int64_t(pl.T) * job.tapScratchLen) * sizeof(int64_t));
    pl.stageBytes = align64(size_t(int64_t(pl.T) * roundUp(s.cout, w.block) * job.stageStride) * sizeof(float));
    return Status::ok;
}

}  // namespace

Status reserveScratch(Kind kind, const Params& p, const Shape& s, const PackedWeights& w, int threads) {
    Plan pl;
    const Status st = makePlan(kind, p, s, w, Layout(), threads, pl);
    if (st != Status::ok) return st;
    const size_t bytes = pl.xBytes + pl.tapBytes + pl.stageBytes;
    const size_t had = tScratch.bytes;
    char* block = static_cast<char*>(scratch(bytes));
    if (!block) return Status::outOfMemory;
    if (tScratch.bytes != had) std::memset(block, 0, tScratch.bytes);  // fault the pages in now
    return Status::ok;
}

Status run(Kind kind, const Params& p, const Shape& s, const PackedWeights& w, const float* bias,
           const float* in, const Layout& inLayout, float* out, const Layout& outLayout, int threads,
           const ParallelFor& parallel) {
    if (!in || !out || !bias) return Status::invalid;
    Plan pl;
    const Status st = makePlan(kind, p, s, w, outLayout, threads, pl);
    if (st != Status::ok) return st;
    detail::Job& job = pl.job;
    Fill& fill = pl.fill;
    job.bias = bias;
    job.kwOff = pl.kwOff.data();
    job.phaseKw = pl.phaseKw.data(), job.phaseOff = pl.phaseOff.data(), job.phaseCount = pl.phaseCount.data();
    fill.packed = inLayout.packed;
    // Scratch for the whole call, taken here so that no worker allocates.
    char* block = static_cast<char*>(scratch(pl.xBytes + pl.tapBytes + pl.stageBytes));
    if (!block) return Status::outOfMemory;
    const int64_t L = pl.body.lanes;
    float* xs = reinterpret_cast<float*>(block);
    std::memset(xs + s.cin * job.xC, 0, size_t(L) * sizeof(float));
    job.x = xs;
    job.tapScratch = reinterpret_cast<int64_t*>(block + pl.xBytes);
    job.stageScratch = reinterpret_cast<float*>(block + pl.xBytes + pl.tapBytes);
    fill.dst = xs;

    const int64_t sin = s.din * s.hin * s.win;
    const int64_t inBatch = inLayout.batchStride > 0 ? inLayout.batchStride
                            : inLayout.packed      ? roundUp(s.cin, 4) * sin
                                                   : s.cin * sin;
    const int64_t outBatch = outLayout.batchStride > 0 ? outLayout.batchStride
                             : outLayout.packed      ? roundUp(s.cout, 4) * job.outS
                                                     : s.cout * job.outS;
    const int64_t units = (inLayout.packed ? (s.cin + 3) / 4 : s.cin) * s.din * s.hin;
    const int T = pl.T;
    const int fillTasks = int(std::max<int64_t>(1, std::min<int64_t>(T, units)));
    const detail::RowsFn rows = pl.body.rows;
    for (int64_t n = 0; n < s.n; ++n) {
        fill.src = in + n * inBatch;
        job.out = out + n * outBatch;
        parallel(fillTasks, [&fill, units, fillTasks](int t) {
            fillUnits(fill, units * t / fillTasks, units * (t + 1) / fillTasks);
        });
        parallel(T, [&job, rows, T](int t) { rows(job, t, T); });
    }
    return Status::ok;
}

}  // namespace conv3d
}  // namespace MNN
