// Checks the CPU 3D convolution kernels: scalar body against a double-precision loop, vector bodies bit for bit.
#include "cpu/CPUConvolution3DKernel.hpp"
#include "core/Conv3DSizes.hpp"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <thread>

using namespace MNN::conv3d;

namespace {

// The per-axis arrays are ordered depth, height, width, which is the order shapeOf and naive index
// them in. nanInput places one quiet NaN in the middle of the input.
struct Case {
    const char* name;
    Kind kind;
    int64_t n, cin, cout, din, hin, win;
    int32_t k[3], s[3], pad[3], dil[3];
    int32_t padEnd[3];  // explicit end pads (convolution) or output padding (transposed)
    bool same, relu, relu6;
    bool nanInput;
};

// gtest prints a parameter through this overload, so failure messages show only the case name.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Output extents come from the library's own size helpers. For convolution, pad and padEnd go in
// as begin and end pads. For the transposed kind, pad goes in as both begin and end, and padEnd as
// output padding.
Shape shapeOf(const Case& c) {
    Shape s;
    s.n = c.n, s.cin = c.cin, s.din = c.din, s.hin = c.hin, s.win = c.win, s.cout = c.cout;
    int64_t* out[3] = {&s.dout, &s.hout, &s.wout};
    const int64_t in[3] = {c.din, c.hin, c.win};
    for (int a = 0; a < 3; ++a) {
        const int i = int(in[a]);
        *out[a] = c.kind == Kind::convolution
                      ? MNN::conv3dOutputSize(i, c.k[a], c.s[a], c.dil[a], c.pad[a], c.padEnd[a], c.same)
                      : MNN::deconv3dOutputSize(i, c.k[a], c.s[a], c.dil[a], c.pad[a], c.pad[a], c.padEnd[a], c.same);
    }
    return s;
}

// padEnd is not copied into Params, so in this test it reaches the kernel only through the output
// extents that shapeOf computes.
Params paramsOf(const Case& c) {
    Params p;
    for (int a = 0; a < 3; ++a) p.kernel[a] = c.k[a], p.stride[a] = c.s[a], p.pad[a] = c.pad[a], p.dilation[a] = c.dil[a];
    p.same = c.same, p.relu = c.relu, p.relu6 = c.relu6;
    return p;
}

// relu6 is checked before relu, so a case with both flags clamps to [0, 6]: 7.5 gives 6 and -2
// gives 0. A NaN sum fails both comparisons and passes through unchanged, which lets NaN cases
// expect NaN outputs.
double act(double a, const Case& c) {
    if (c.relu6) return a < 0 ? 0 : (a > 6 ? 6 : a);
    if (c.relu) return a < 0 ? 0 : a;
    return a;
}

// Direct loops in double precision over every tap; returns values and an error bound per output.
void naive(const Case& c, const Shape& s, const std::vector<float>& w, const std::vector<float>& bias,
           const std::vector<float>& x, std::vector<double>& ref, std::vector<double>& tol) {
    // The begin pads come from the library's resolvePads, so the reference shares the kernel's
    // choice of pads and checks only the arithmetic that follows from them.
    int64_t pads[3];
    resolvePads(c.kind, paramsOf(c), s, pads);
    const int64_t in[3] = {s.din, s.hin, s.win};
    const int64_t kvol = int64_t(c.k[0]) * c.k[1] * c.k[2];
    // These are the per-channel spatial volumes. A planar tensor is [N][C][D*H*W], which the input
    // and output indexing below assumes.
    const int64_t sin = s.din * s.hin * s.win, sout = s.dout * s.hout * s.wout;
    ref.assign(size_t(s.n * s.cout * sout), 0), tol.assign(ref.size(), 0);
    for (int64_t n = 0; n < s.n; ++n)
        for (int64_t oc = 0; oc < s.cout; ++oc)
            for (int64_t o = 0; o < sout; ++o) {
                // Splits the flat output index into depth, height and width. For example, with
                // hout 4 and wout 17, o = 100 gives (1, 1, 15).
                const int64_t op[3] = {o / (s.hout * s.wout), o / s.wout % s.hout, o % s.wout};
                // The sum starts from the bias. mag adds up absolute values so the error bound
                // does not shrink when terms cancel.
                double a = bias[size_t(oc)], mag = std::fabs(a);
                int64_t count = 0;
                for (int64_t ic = 0; ic < s.cin; ++ic)
                    for (int64_t t = 0; t < kvol; ++t) {
                        const int64_t kp[3] = {t / (c.k[1] * c.k[2]), t / c.k[2] % c.k[1], t % c.k[2]};
                        int64_t ip[3];
                        bool ok = true;
                        for (int ax = 0; ax < 3 && ok; ++ax) {
                            if (c.kind == Kind::convolution) {
                                // Convolution gathers: the input position is the output position
                                // times the stride, minus the begin pad, plus the dilated tap
                                // offset. Positions outside the input are padding and contribute
                                // nothing.
                                ip[ax] = op[ax] * c.s[ax] - pads[ax] + kp[ax] * c.dil[ax];
                            } else {
                                // A transposed layer is the gather inverted: output o receives
                                // input i through tap k only when o + pad - k*dil equals i*stride.
                                // For example, with stride 2, pad 1 and dil 1, o = 4 and k = 1
                                // give l = 4 and i = 2, while k = 0 gives l = 5, which is skipped.
                                const int64_t l = op[ax] + pads[ax] - kp[ax] * c.dil[ax];
                                ok = l >= 0 && l % c.s[ax] == 0;
                                ip[ax] = l / c.s[ax];
                            }
                            ok = ok && ip[ax] >= 0 && ip[ax] < in[ax];
                        }
                        if (!ok) continue;
                        // The flat weight vector is [cout][cin][taps] for convolution and
                        // [cin][cout][taps] for the transposed kind. It is the same vector compute
                        // hands to packWeights with the transposed flag.
                        const double wv = c.kind == Kind::convolution ? w[size_t((oc * s.cin + ic) * kvol + t)]
                                                                      : w[size_t((ic * s.cout + oc) * kvol + t)];
                        const double xv = x[size_t((n * s.cin + ic) * sin + (ip[0] * s.hin + ip[1]) * s.win + ip[2])];
                        a += wv * xv;
                        mag += std::fabs(wv * xv);
                        ++count;
                    }
                const size_t i = size_t((n * s.cout + oc) * sout + o);
                ref[i] = act(a, c);
                // The bound grows with the number of float roundings: 2 * (terms + 1) *
                // FLT_EPSILON times the summed magnitudes. For example, 81 terms with mag 50 allow
                // about 9.8e-4. The 1e-30 keeps the bound positive when every term and the bias
                // are zero.
                tol[i] = 2.0 * (count + 1) * FLT_EPSILON * mag + 1e-30;
            }
}

// Planar [N][C][S] to NC4HW4 with a batch stride of ceil(C/4)*4S + extra.
std::vector<float> pack(const std::vector<float>& v, int64_t n, int64_t c, int64_t sz, int64_t extra) {
    // Channels are padded up to a multiple of four, and each group of four takes 4*sz floats,
    // position-major with its four channels interleaved. For example, with c = 6 and sz = 10,
    // channel 5 at position 2 lands at 40 + 8 + 1 = 49, and channels 6 and 7 are written as 0.
    const int64_t bs = (c + 3) / 4 * 4 * sz + extra;
    // The -7 fill stays in the extra floats at the end of each batch, so a body that reads them as
    // data produces wrong sums.
    std::vector<float> r(size_t(n * bs), -7.f);
    for (int64_t b = 0; b < n; ++b)
        for (int64_t ch = 0; ch < (c + 3) / 4 * 4; ++ch)
            for (int64_t i = 0; i < sz; ++i)
                r[size_t(b * bs + ch / 4 * 4 * sz + i * 4 + ch % 4)] = ch < c ? v[size_t((b * c + ch) * sz + i)] : 0.f;
    return r;
}

std::vector<float> unpack(const std::vector<float>& v, int64_t n, int64_t c, int64_t sz, int64_t extra,
                          bool* lanesZero) {
    // This is the inverse of pack. Lanes past c in the last group are not copied; they must hold
    // exactly 0, and any nonzero lane clears lanesZero.
    const int64_t bs = (c + 3) / 4 * 4 * sz + extra;
    std::vector<float> r(size_t(n * c * sz));
    *lanesZero = true;
    for (int64_t b = 0; b < n; ++b)
        for (int64_t ch = 0; ch < (c + 3) / 4 * 4; ++ch)
            for (int64_t i = 0; i < sz; ++i) {
                const float e = v[size_t(b * bs + ch / 4 * 4 * sz + i * 4 + ch % 4)];
                if (ch < c) r[size_t((b * c + ch) * sz + i)] = e;
                else if (e != 0.f) *lanesZero = false;
            }
    return r;
}

// Task 0 runs on the calling thread and every other task index on its own std::thread, all at
// once, before the joins. Races between tasks therefore run truly concurrently, and a count of 1
// creates no thread.
ParallelFor threadedFor() {
    return [](int tasks, const std::function<void(int)>& body) {
        std::vector<std::thread> pool;
        for (int t = 1; t < tasks; ++t) pool.emplace_back(body, t);
        body(0);
        for (auto& th : pool) th.join();
    };
}

// run, with a scratch block of the size the call asks for.
Status runWithScratch(Kind kind, const Params& p, const Shape& s, const PackedWeights& w, const float* bias,
                      const float* in, const Layout& inL, float* out, const Layout& outL, int threads,
                      const ParallelFor& parallel) {
    size_t bytes = 0;
    // The scratch size is queried first, and a failing status is returned before run is called.
    // The scratch buffer lives only for the duration of this one call.
    const Status st = scratchSize(kind, p, s, w, threads, &bytes);
    if (st != Status::ok) return st;
    std::vector<char> scratch(bytes);
    return run(kind, p, s, w, bias, in, inL, out, outL, threads, parallel, scratch.data());
}

// Runs one case with one body and layout; returns the planar output.
std::vector<float> compute(const Case& c, Isa isa, bool packed, int threads, const std::vector<float>& w,
                           const std::vector<float>& bias, const std::vector<float>& x) {
    // Packs the weights for the chosen isa and converts the input to NC4HW4 when packed. After the
    // run it converts the output back, so every path returns the planar layout the reference uses.
    const Shape s = shapeOf(c);
    const int64_t kvol = int64_t(c.k[0]) * c.k[1] * c.k[2];
    const PackedWeights pw = packWeights(w.data(), s.cout, s.cin, kvol, c.kind == Kind::transposed, isa);
    const int64_t sin = s.din * s.hin * s.win, sout = s.dout * s.hout * s.wout;
    // Packed batches are 12 floats longer than the dense channel groups need, so a body has to
    // follow batchStride rather than derive it from the channel count. Planar layouts keep their
    // defaults.
    const int64_t extra = packed ? 12 : 0;
    Layout inL, outL;
    inL.packed = outL.packed = packed;
    if (packed) inL.batchStride = (s.cin + 3) / 4 * 4 * sin + extra, outL.batchStride = (s.cout + 3) / 4 * 4 * sout + extra;
    const std::vector<float> input = packed ? pack(x, s.n, s.cin, sin, extra) : x;
    // The -9 fill makes any output the run fails to write fail the comparisons, and in padding
    // lanes it fails the zero check.
    std::vector<float> output(size_t(packed ? s.n * outL.batchStride : s.n * s.cout * sout), -9.f);
    const Status st = runWithScratch(c.kind, paramsOf(c), s, pw, bias.data(), input.data(), inL, output.data(), outL,
                                     threads, threadedFor());
    EXPECT_EQ(st, Status::ok);
    if (!packed) return output;
    bool lanesZero = false;
    std::vector<float> planar = unpack(output, s.n, s.cout, sout, extra, &lanesZero);
    EXPECT_TRUE(lanesZero) << "padding lanes of the last channel group must be 0";
    return planar;
}

// Any two NaNs count as equal whatever their payload or sign. All other values must match bit for
// bit, so 0.0 and -0.0 differ.
bool sameBits(float a, float b) {
    if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
    return std::memcmp(&a, &b, sizeof a) == 0;
}

//                     name              kind  n  cin cout  d  h   w   kernel     stride    pad        dil     padEnd/outPad  same relu relu6 nan
const Case kCases[] = {
    {"k3_w17_relu", Kind::convolution, 1, 3, 4, 5, 6, 17, {3, 3, 3}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}, false, true, false, false},
    {"k3_w33_cout18", Kind::convolution, 1, 3, 18, 3, 4, 33, {3, 3, 3}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}, false, false, false, false},
    {"sw2_w16_batch2", Kind::convolution, 2, 1, 4, 4, 5, 32, {3, 3, 3}, {2, 2, 2}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}, false, false, true, false},
    {"dilation2_w15", Kind::convolution, 1, 3, 5, 6, 7, 19, {3, 3, 3}, {1, 1, 1}, {2, 1, 2}, {2, 1, 2}, {2, 1, 2}, false, true, true, false},
    {"same_odd_total", Kind::convolution, 1, 3, 4, 5, 5, 9, {4, 2, 4}, {1, 1, 2}, {0, 0, 0}, {1, 1, 1}, {0, 0, 0}, true, false, false, false},
    {"w1_cout1", Kind::convolution, 1, 3, 1, 3, 3, 1, {3, 3, 3}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}, false, false, false, false},
    {"window_outside", Kind::convolution, 1, 1, 4, 2, 2, 2, {2, 2, 2}, {1, 1, 3}, {3, 3, 3}, {1, 1, 1}, {3, 3, 3}, false, false, true, false},
    {"nan_input", Kind::convolution, 1, 3, 6, 3, 4, 16, {3, 3, 3}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}, false, true, true, true},
    {"anisotropic_k133_s122", Kind::convolution, 1, 4, 8, 4, 9, 21, {1, 3, 3}, {1, 2, 2}, {0, 1, 1}, {1, 1, 1}, {0, 1, 1}, false, false, false, false},
    {"cin24", Kind::convolution, 1, 24, 18, 3, 4, 20, {3, 3, 3}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}, false, true, false, false},
    {"t_cin40", Kind::transposed, 1, 40, 9, 2, 3, 10, {3, 3, 3}, {2, 2, 2}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}, false, false, false, false},
    // Small extents with many channels: the input channels go in several chunks, the
    // output channels in groups on many threads.
    {"small_cin64_cout200_chunks", Kind::convolution, 1, 64, 200, 3, 4, 5, {3, 3, 3}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}, false, true, false, false},
    {"t_k2s2_cin256_chunks", Kind::transposed, 1, 256, 40, 2, 3, 5, {2, 2, 2}, {2, 2, 2}, {0, 0, 0}, {1, 1, 1}, {0, 0, 0}, false, false, false, false},
    // Enough output columns for the large units of one thread (several depths of several
    // rows each), their input channels in chunks whose sums the stage carries across.
    {"large_units_cin40_chunks", Kind::convolution, 1, 40, 20, 10, 24, 30, {3, 3, 3}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}, false, true, false, false},
    // Wide rows: every tile width, the four-channel split of packed rows and (stride 2)
    // the split into phases.
    {"cin8_s2_w70", Kind::convolution, 1, 8, 20, 3, 5, 70, {3, 3, 3}, {2, 2, 2}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}, false, false, false, false},
    {"cin1_cout32_w40", Kind::convolution, 1, 1, 32, 3, 4, 40, {3, 3, 3}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}, false, true, false, false},
    {"k1_cin32_cout18_w45", Kind::convolution, 1, 32, 18, 2, 3, 45, {1, 1, 1}, {1, 1, 1}, {0, 0, 0}, {1, 1, 1}, {0, 0, 0}, false, false, false, false},
    // Few output channels or few taps: column tiles (tails of columns and channels, input
    // channels in chunks); pointwise layers between packed tensors straight from the
    // input (input channels past a group, positions past the last vector, fewer
    // positions than one vector, NaN beside the zero lanes of the last group).
    {"k3_cin1_cout16_w45", Kind::convolution, 1, 1, 16, 3, 4, 45, {3, 3, 3}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}, false, true, false, false},
    {"k3_cin16_cout4_w21_relu6", Kind::convolution, 1, 16, 4, 3, 3, 21, {3, 3, 3}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}, false, false, true, false},
    {"k3_cin64_cout16_chunks", Kind::convolution, 1, 64, 16, 3, 4, 20, {3, 3, 3}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}, false, true, false, false},
    {"s2_cin4_cout8_w23", Kind::convolution, 1, 4, 8, 4, 5, 23, {3, 3, 3}, {2, 2, 2}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}, false, false, false, false},
    {"k1_s2_pad_cin8_cout18", Kind::convolution, 1, 8, 18, 3, 4, 17, {1, 1, 1}, {2, 2, 2}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}, false, false, false, false},
    {"k1_cin5_cout1_w19_batch2", Kind::convolution, 2, 5, 1, 1, 3, 19, {1, 1, 1}, {1, 1, 1}, {0, 0, 0}, {1, 1, 1}, {0, 0, 0}, false, true, false, true},
    // Pointwise layers of planar inputs read the input where it lies: rows of whole
    // vectors (column tiles), and depths and rows padded or strided (channel tiles).
    {"k1_direct_w32_batch2", Kind::convolution, 2, 40, 18, 2, 3, 32, {1, 1, 1}, {1, 1, 1}, {0, 0, 0}, {1, 1, 1}, {0, 0, 0}, false, true, false, false},
    {"k1_direct_cout40_s221_pad110", Kind::convolution, 1, 6, 40, 3, 5, 19, {1, 1, 1}, {2, 2, 1}, {1, 1, 0}, {1, 1, 1}, {1, 1, 0}, false, false, false, false},
    {"k1_cin1_cout4_w7", Kind::convolution, 1, 1, 4, 2, 3, 7, {1, 1, 1}, {1, 1, 1}, {0, 0, 0}, {1, 1, 1}, {0, 0, 0}, false, false, true, false},
    {"k1_cin16_cout16_3positions", Kind::convolution, 1, 16, 16, 1, 1, 3, {1, 1, 1}, {1, 1, 1}, {0, 0, 0}, {1, 1, 1}, {0, 0, 0}, false, false, false, false},
    {"k1_cin6_cout18_nan", Kind::convolution, 1, 6, 18, 2, 5, 13, {1, 1, 1}, {1, 1, 1}, {0, 0, 0}, {1, 1, 1}, {0, 0, 0}, false, false, false, true},
    {"t_k2s2_cin12_w37", Kind::transposed, 1, 12, 20, 2, 2, 37, {2, 2, 2}, {2, 2, 2}, {0, 0, 0}, {1, 1, 1}, {0, 0, 0}, false, false, true, false},
    {"t_k3s2p1op1", Kind::transposed, 1, 3, 5, 3, 4, 9, {3, 3, 3}, {2, 2, 2}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}, false, false, false, false},
    {"t_k3s2p1_odd_w_cout20", Kind::transposed, 1, 6, 20, 2, 3, 9, {3, 3, 3}, {2, 2, 2}, {1, 1, 1}, {1, 1, 1}, {0, 0, 0}, false, true, false, false},
    {"t_k2s2_cout18_batch2", Kind::transposed, 2, 4, 18, 2, 3, 8, {2, 2, 2}, {2, 2, 2}, {0, 0, 0}, {1, 1, 1}, {0, 0, 0}, false, true, false, false},
    {"t_k4s2p1_relu6", Kind::transposed, 1, 2, 4, 3, 3, 7, {4, 4, 4}, {2, 2, 2}, {1, 1, 1}, {1, 1, 1}, {0, 0, 0}, false, true, true, false},
    {"t_k3s1p1_w33", Kind::transposed, 1, 3, 4, 2, 3, 33, {3, 3, 3}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}, {0, 0, 0}, false, true, false, false},
    {"t_sw3_dil2_same", Kind::transposed, 1, 2, 3, 2, 3, 5, {3, 2, 3}, {1, 2, 3}, {0, 0, 0}, {2, 1, 2}, {0, 0, 0}, true, false, false, false},
    {"t_nan_cout1", Kind::transposed, 1, 3, 1, 2, 2, 6, {3, 3, 3}, {2, 2, 2}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}, false, false, true, true},
};

class Conv3DKernel : public ::testing::TestWithParam<Case> {};

TEST_P(Conv3DKernel, BodiesAgreeWithReferenceOnEveryLayoutAndThreadCount) {
    const Case& c = GetParam();
    const Shape s = shapeOf(c);
    // A fixed seed gives every run the same weights and inputs.
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> u(-1.f, 1.f);
    const int64_t kvol = int64_t(c.k[0]) * c.k[1] * c.k[2];
    std::vector<float> w(size_t(s.cin * s.cout * kvol)), bias(size_t(s.cout)), x(size_t(s.n * s.cin * s.din * s.hin * s.win));
    for (auto& v : w) v = u(rng);
    for (auto& v : bias) v = 3.f * u(rng);  // pushes some sums past 6 and below 0
    for (auto& v : x) v = 4.f * u(rng);
    // Outputs whose windows reach the NaN must be NaN. Every other output still has to meet its
    // tolerance, which a stray NaN fails.
    if (c.nanInput) x[x.size() / 2] = std::numeric_limits<float>::quiet_NaN();

    std::vector<double> ref, tol;
    // Only the single-thread scalar planar body is compared with the reference, within tolerance.
    // Every other body is then compared with it bit for bit.
    naive(c, s, w, bias, x, ref, tol);
    const std::vector<float> scalar = compute(c, Isa::scalar, false, 1, w, bias, x);
    for (size_t i = 0; i < ref.size(); ++i) {
        if (std::isnan(ref[i])) {
            ASSERT_TRUE(std::isnan(scalar[i])) << "output " << i;
            continue;
        }
        // A NaN in scalar where the reference is finite makes this comparison false, so the
        // assertion fails.
        ASSERT_LE(std::fabs(scalar[i] - ref[i]), tol[i]) << "output " << i << " got " << scalar[i] << " want " << ref[i];
    }
    // The scalar isa is rerun as well, to cover its packed layout and its splits across threads.
    // Isas the CPU lacks are skipped.
    for (Isa isa : {Isa::scalar, Isa::avx2, Isa::avx512}) {
        if (!MNN::cpuSupports(isa)) continue;
        for (bool packed : {false, true})
            for (int threads : {1, 3, 8}) {
                const std::vector<float> got = compute(c, isa, packed, threads, w, bias, x);
                for (size_t i = 0; i < got.size(); ++i)
                    ASSERT_TRUE(sameBits(got[i], scalar[i]))
                        << MNN::cpuIsaName(isa) << (packed ? " packed" : " planar") << " threads " << threads << " output " << i
                        << ": " << got[i] << " vs " << scalar[i];
            }
    }
}

// Each instance is named after Case::name.
INSTANTIATE_TEST_SUITE_P(Cases, Conv3DKernel, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

// The begin pad is half the total, rounded down, so the odd unit goes to the end. Total 3 gives
// begin 1, and total 2 also gives 1.
TEST(Conv3DKernelPads, SameBeginPadIsTheSmallerHalf) {
    Params p;
    p.same = true;
    p.kernel[0] = 4, p.kernel[1] = 3, p.kernel[2] = 3;
    p.stride[2] = 2;
    Shape s;
    s.din = s.dout = 8, s.hin = s.hout = 8, s.win = 9, s.wout = 5;
    int64_t pads[3];
    resolvePads(Kind::convolution, p, s, pads);
    EXPECT_EQ(pads[0], 1);  // total 3
    EXPECT_EQ(pads[1], 1);  // total 2
    EXPECT_EQ(pads[2], 1);  // total (5-1)*2 + 3 - 9 = 2
    s.wout = 18;  // transposed: I*s = 18, total (3-1)*1 = 2
    resolvePads(Kind::transposed, p, s, pads);
    EXPECT_EQ(pads[2], 1);
}

// Outputs far larger than the caches are stored past them, in whole vectors where a
// vector's address is aligned (rows of 250 columns start aligned only now and then):
// every vector body gives the scalar body's bits, planar and packed.
TEST(Conv3DKernelLargeOutputs, StoredPastTheCachesWithTheSameBits) {
    //                     name        kind  n  cin cout  d  h   w   kernel     stride    pad        dil     padEnd/outPad  same relu relu6 nan
    const Case cases[] = {
        {"k3_channel_tiles", Kind::convolution, 1, 2, 32, 32, 66, 250, {3, 3, 3}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}, false, true, false, false},
        {"t_k2s2_pairs", Kind::transposed, 1, 4, 32, 16, 33, 125, {2, 2, 2}, {2, 2, 2}, {0, 0, 0}, {1, 1, 1}, {0, 0, 0}, false, false, false, false},
        {"k1_column_tiles", Kind::convolution, 1, 3, 18, 64, 66, 250, {1, 1, 1}, {1, 1, 1}, {0, 0, 0}, {1, 1, 1}, {0, 0, 0}, false, false, true, false},
    };
    for (const Case& c : cases) {
        const Shape s = shapeOf(c);
        // Guards the case list: each output must exceed 64 MiB of floats.
        ASSERT_GT(4.0 * double(s.cout * s.dout * s.hout * s.wout), 64.0 * (1 << 20)) << c.name;
        std::mt19937 rng(3);
        std::uniform_real_distribution<float> u(-1.f, 1.f);
        const int64_t kvol = int64_t(c.k[0]) * c.k[1] * c.k[2];
        std::vector<float> w(size_t(s.cin * s.cout * kvol)), bias(size_t(s.cout)), x(size_t(s.cin * s.din * s.hin * s.win));
        for (auto& v : w) v = u(rng);
        for (auto& v : bias) v = 3.f * u(rng);
        for (auto& v : x) v = 4.f * u(rng);
        // Here the reference is the scalar body on eight threads, and no double-precision loop is
        // run.
        const std::vector<float> scalar = compute(c, Isa::scalar, false, 8, w, bias, x);
        for (Isa isa : {Isa::avx2, Isa::avx512}) {
            if (!MNN::cpuSupports(isa)) continue;
            for (bool packed : {false, true}) {
                const std::vector<float> got = compute(c, isa, packed, 8, w, bias, x);
                // Mismatches are counted rather than asserted one by one, so a failure reports how
                // many of the outputs differ instead of stopping at the first.
                size_t differ = 0;
                for (size_t i = 0; i < got.size(); ++i) differ += !sameBits(got[i], scalar[i]);
                EXPECT_EQ(differ, 0u) << c.name << " " << MNN::cpuIsaName(isa) << (packed ? " packed" : " planar");
            }
        }
    }
}

// The scratch of a call is a few input rows and partial sums per piece of work, far
// below a copy of the input, for the widest layers of a network at a whole head's size.
TEST(Conv3DKernelScratch, StaysASmallFractionOfTheInput) {
    // One layer per entry, with the same kernel, stride and pad on all three axes.
    struct Big {
        Kind kind;
        int64_t cin, cout, d, h, w;
        int32_t k, s, pad;
    };
    const Big layers[] = {{Kind::convolution, 64, 32, 192, 256, 256, 3, 1, 1},
                          {Kind::convolution, 32, 64, 192, 256, 256, 3, 2, 1},
                          {Kind::convolution, 32, 18, 192, 256, 256, 1, 1, 0},
                          {Kind::transposed, 64, 32, 96, 128, 128, 2, 2, 0}};
    for (const Big& l : layers) {
        Params p;
        for (int a = 0; a < 3; ++a) p.kernel[a] = l.k, p.stride[a] = l.s, p.pad[a] = l.pad;
        Shape s;
        s.cin = l.cin, s.cout = l.cout, s.din = l.d, s.hin = l.h, s.win = l.w;
        const int64_t in[3] = {l.d, l.h, l.w};
        int64_t* out[3] = {&s.dout, &s.hout, &s.wout};
        for (int a = 0; a < 3; ++a)
            *out[a] = l.kind == Kind::convolution ? MNN::conv3dOutputSize(int(in[a]), l.k, l.s, 1, l.pad, l.pad, false)
                                                  : MNN::deconv3dOutputSize(int(in[a]), l.k, l.s, 1, l.pad, l.pad, 0, false);
        const int64_t kvol = int64_t(l.k) * l.k * l.k;
        // Only scratchSize is queried, so the weight values do not matter and no input or bias is
        // built.
        const std::vector<float> w(size_t(l.cin * l.cout * kvol), 0.5f);
        const double inputBytes = 4.0 * double(l.cin) * double(l.d * l.h * l.w);
        for (Isa isa : {Isa::scalar, Isa::avx2, Isa::avx512}) {
            if (!MNN::cpuSupports(isa)) continue;
            const PackedWeights pw = packWeights(w.data(), l.cout, l.cin, kvol, l.kind == Kind::transposed, isa);
            for (int threads : {1, 8}) {
                size_t bytes = 0;
                ASSERT_EQ(scratchSize(l.kind, p, s, pw, threads, &bytes), Status::ok);
                // The limit is the smaller of a twentieth of the input and 32 MiB. The first
                // layer's input is 4*64*192*256*256 bytes, about 3.2 GB, so there the 32 MiB cap
                // decides.
                EXPECT_LT(double(bytes), std::min(inputBytes / 20, 32.0 * (1 << 20)))
                    << MNN::cpuIsaName(isa) << " " << threads << " threads, " << l.cin << " > " << l.cout << " channels";
            }
        }
    }
}

TEST(Conv3DKernelErrors, RejectsWeightsThatDoNotFitTheShapeAndBadParameters) {
    // Default Params with only the channel counts set run as a layer of one position. out[0] == 2
    // confirms this: two inputs of 1 times weights of 1, plus a bias of 0.
    Params p;
    Shape s;
    s.cin = 2, s.cout = 3;
    const std::vector<float> w(6, 1.f), bias(3, 0.f), x(2, 1.f);
    std::vector<float> out(3);
    const Layout planar;
    const PackedWeights pw = packWeights(w.data(), 3, 2, 1, false, Isa::scalar);
    const ParallelFor serial = [](int tasks, const std::function<void(int)>& body) {
        for (int t = 0; t < tasks; ++t) body(t);
    };
    EXPECT_EQ(runWithScratch(Kind::convolution, p, s, pw, bias.data(), x.data(), planar, out.data(), planar, 1, serial),
              Status::ok);
    EXPECT_FLOAT_EQ(out[0], 2.f);
    // run given a null scratch pointer returns Status::invalid.
    EXPECT_EQ(run(Kind::convolution, p, s, pw, bias.data(), x.data(), planar, out.data(), planar, 1, serial, nullptr),
              Status::invalid);
    Shape wider = s;
    wider.cin = 3;  // weights packed for 2 input channels
    EXPECT_EQ(runWithScratch(Kind::convolution, p, wider, pw, bias.data(), x.data(), planar, out.data(), planar, 1,
                             serial),
              Status::invalid);
    Params zeroStride = p;
    // A zero stride on the width axis alone is enough to make the call invalid.
    zeroStride.stride[2] = 0;
    EXPECT_EQ(runWithScratch(Kind::transposed, zeroStride, s, pw, bias.data(), x.data(), planar, out.data(), planar, 1,
                             serial),
              Status::invalid);
}

}  // namespace
