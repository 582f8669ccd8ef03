// The conv_3d_buf and deconv_3d_buf kernels on PoCL against a double-precision reference.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>

#include "opencl/OpenCLTuning.hpp"
#include "opencl/execution/Conv3DBufCommon.hpp"
#include "tests/opencl_conv_harness.hpp"

namespace {

using namespace convtest;

// Fills each output buffer before a launch. Any element still different from it afterwards was
// written by the kernel.
constexpr float kSentinel = -999.25f;
constexpr size_t kGuard = 64;  // floats past the end of every output buffer

// k, s, p and op hold one value per axis, in D, H, W order.
struct Shape {
    int cin, cout, d, h, w;
    int k[3], s[3], p[3];
    int op[3] = {0, 0, 0};  // output padding (transposed convolution only)
    std::string name() const {
        return "cin" + std::to_string(cin) + " cout" + std::to_string(cout) + " in" + std::to_string(d) + "x" +
               std::to_string(h) + "x" + std::to_string(w) + " k" + std::to_string(k[0]) + std::to_string(k[1]) +
               std::to_string(k[2]) + " s" + std::to_string(s[0]) + std::to_string(s[1]) + std::to_string(s[2]) +
               " p" + std::to_string(p[0]) + std::to_string(p[1]) + std::to_string(p[2]);
    }
    // The number of taps in one filter.
    int kvol() const { return k[0] * k[1] * k[2]; }
};

struct Data {
    std::vector<float> input;   // planar [Cin][D][H][W]
    std::vector<float> weight;  // the op's own order
    std::vector<float> bias;
};

// A fixed seed makes each run reproducible. The weight count is cin × cout × kvol in either
// direction; only the index order differs.
Data randomData(const Shape& sh, unsigned seed) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    Data d;
    d.input.resize(static_cast<size_t>(sh.cin) * sh.d * sh.h * sh.w);
    d.weight.resize(static_cast<size_t>(sh.cin) * sh.cout * sh.kvol());
    d.bias.resize(sh.cout);
    for (float& v : d.input) v = u(gen);
    for (float& v : d.weight) v = u(gen);
    for (float& v : d.bias) v = u(gen);
    return d;
}

// Planar [C][V] to packed [C/4][V][4]; padding lanes get a finite value that
// only zero weights keep out of the result.
std::vector<float> toPacked(const std::vector<float>& planar, int c, size_t vol) {
    // Element (channel ch, voxel i) goes to block ch/4, lane ch%4. With c = 6 and vol = 10,
    // channel 5 lands at ((1×10 + i)×4 + 1), and lanes 2 and 3 of block 1 keep 7.0.
    std::vector<float> packed(static_cast<size_t>(ceilDiv4(c)) * vol * 4, 7.0f);
    for (int ch = 0; ch < c; ++ch)
        for (size_t i = 0; i < vol; ++i) packed[((ch / 4) * vol + i) * 4 + ch % 4] = planar[ch * vol + i];
    return packed;
}

// Output extents, with vol() giving the voxel count.
struct Out {
    int d, h, w;
    size_t vol() const { return static_cast<size_t>(d) * h * w; }
};

// Floor division per axis. For d = 5, p = 1, k = 3, s = 2: (5 + 2 − 3)/2 + 1 = 3.
Out convExtent(const Shape& s) {
    return {(s.d + 2 * s.p[0] - s.k[0]) / s.s[0] + 1, (s.h + 2 * s.p[1] - s.k[1]) / s.s[1] + 1,
            (s.w + 2 * s.p[2] - s.k[2]) / s.s[2] + 1};
}

// For the up-sampling shape d = 3, s = 2, p = 1, k = 3, op = 1: 2×2 − 2 + 3 + 1 = 6, double the
// input.
Out deconvExtent(const Shape& s) {
    return {(s.d - 1) * s.s[0] - 2 * s.p[0] + s.k[0] + s.op[0], (s.h - 1) * s.s[1] - 2 * s.p[1] + s.k[1] + s.op[1],
            (s.w - 1) * s.s[2] - 2 * s.p[2] + s.k[2] + s.op[2]};
}

// Reference, planar [Cout][Do][Ho][Wo]: both directions through one scatter loop.
std::vector<double> reference(const Shape& s, const Data& x, const Out& o, bool transposed) {
    // Every output starts at its channel's bias, and each tap then adds into it.
    std::vector<double> out(static_cast<size_t>(s.cout) * o.vol());
    for (int oc = 0; oc < s.cout; ++oc)
        for (size_t i = 0; i < o.vol(); ++i) out[oc * o.vol() + i] = x.bias[oc];
    const int in[3] = {s.d, s.h, s.w};
    const int on[3] = {o.d, o.h, o.w};
    for (int oc = 0; oc < s.cout; ++oc)
        for (int ic = 0; ic < s.cin; ++ic)
            for (int kz = 0; kz < s.k[0]; ++kz)
                for (int ky = 0; ky < s.k[1]; ++ky)
                    for (int kx = 0; kx < s.k[2]; ++kx) {
                        // The tap's flat index within one filter, with x varying fastest.
                        const int kpos = (kz * s.k[1] + ky) * s.k[2] + kx;
                        // The transposed weights are laid out [Cin][Cout][K] and the direct ones
                        // [Cout][Cin][K], matching the InOutK and OutInK packing used by the
                        // tests.
                        const double wv = transposed ? x.weight[(ic * s.cout + oc) * s.kvol() + kpos]
                                                     : x.weight[(oc * s.cin + ic) * s.kvol() + kpos];
                        const int kk[3] = {kz, ky, kx};
                        // small index -> large index: conv: input = out*s - p + k; deconv: output = in*s - p + k
                        const int* sn = transposed ? in : on;
                        const int* ln = transposed ? on : in;
                        // Iterates the smaller grid and maps each point to the larger one. Points
                        // whose mapped index falls outside are padding or cropped taps, and they
                        // contribute nothing.
                        for (int a = 0; a < sn[0]; ++a)
                            for (int b = 0; b < sn[1]; ++b)
                                for (int c = 0; c < sn[2]; ++c) {
                                    const int idx[3] = {a, b, c};
                                    int big[3];
                                    bool ok = true;
                                    for (int t = 0; t < 3; ++t) {
                                        big[t] = idx[t] * s.s[t] - s.p[t] + kk[t];
                                        ok = ok && big[t] >= 0 && big[t] < ln[t];
                                    }
                                    if (!ok) continue;
                                    // For the transposed case the small grid is the input; for the
                                    // direct case it is the output.
                                    const int* iv = transposed ? idx : big;
                                    const int* ov = transposed ? big : idx;
                                    const double xv = x.input[((ic * s.d + iv[0]) * s.h + iv[1]) * s.w + iv[2]];
                                    out[oc * o.vol() + (ov[0] * o.h + ov[1]) * o.w + ov[2]] += xv * wv;
                                }
                    }
    return out;
}

// n elements followed by kGuard more, all set to the sentinel.
std::vector<float> withGuard(size_t n) { return std::vector<float>(n + kGuard, kSentinel); }

// Checks a packed output: values, zero padding lanes, untouched guard tail.
void expectPacked(const std::vector<float>& got, const std::vector<double>& ref, int cout, size_t vol,
                  const std::string& what) {
    const size_t n = static_cast<size_t>(ceilDiv4(cout)) * vol * 4;
    int bad = 0;
    for (size_t b = 0; b < static_cast<size_t>(ceilDiv4(cout)); ++b)
        for (size_t i = 0; i < vol; ++i)
            for (int l = 0; l < 4; ++l) {
                const int ch = static_cast<int>(b) * 4 + l;
                const float g = got[(b * vol + i) * 4 + l];
                const double want = ch < cout ? ref[ch * vol + i] : 0.0;
                if (!(std::fabs(g - want) <= 1e-4 * (1.0 + std::fabs(want))) && bad++ < 5)
                    ADD_FAILURE() << what << ": channel " << ch << " voxel " << i << " got " << g << " want " << want;
            }
    // Any guard element that changed means the kernel wrote past the packed output.
    for (size_t i = n; i < got.size(); ++i)
        if (got[i] != kSentinel && bad++ < 5) ADD_FAILURE() << what << ": write past the end at " << i;
    EXPECT_EQ(bad, 0) << what;
}

// The planar counterpart of expectPacked: the same tolerance and guard check, with no padding
// lanes.
void expectPlanar(const std::vector<float>& got, const std::vector<double>& ref, const std::string& what) {
    int bad = 0;
    for (size_t i = 0; i < ref.size(); ++i)
        if (!(std::fabs(got[i] - ref[i]) <= 1e-4 * (1.0 + std::fabs(ref[i]))) && bad++ < 5)
            ADD_FAILURE() << what << ": element " << i << " got " << got[i] << " want " << ref[i];
    for (size_t i = ref.size(); i < got.size(); ++i)
        if (got[i] != kSentinel && bad++ < 5) ADD_FAILURE() << what << ": write past the end at " << i;
    EXPECT_EQ(bad, 0) << what;
}

// The argument order after the launch sizes and buffers. The caller supplies the channel argument,
// cin for planar input or cin/4 blocks for packed.
std::vector<Arg> geometryArgs(const Shape& s, const Out& o, int channelArg) {
    return {channelArg, s.d, s.h, s.w, o.d, o.h, o.w, s.k[0], s.k[1], s.k[2],
            s.s[0], s.s[1], s.s[2], s.p[0], s.p[1], s.p[2]};
}

// The enumerator order must match kVariants, since PlanarReadMatchesThePackedReadBitForBit indexes
// that array by the enumerator's value.
enum class Variant { Plain, T22, NchwIn, Opt42, Opt22, Opt11, OptPlanar42, OptPlanar22, OptPlanar11 };

struct VariantInfo {
    Variant v;
    const char* kernel;
    int tw, th;  // tiles of the launch (1, 1 for one voxel per item)
    // Preprocessor defines passed to the kernel build.
    std::set<std::string> options;
} const kVariants[] = {
    {Variant::Plain, "conv_3d_buf_nc4dhw4", 1, 1, {}},
    {Variant::T22, "conv_3d_buf_nc4dhw4_t22", 2, 2, {}},
    {Variant::NchwIn, "conv_3d_buf_nchw_in", 1, 1, {}},
    {Variant::Opt42, "conv_3d_buf_opt", 4, 2, {"-DTW=4", "-DTH=2", "-DTOC=1"}},
    {Variant::Opt22, "conv_3d_buf_opt", 2, 2, {"-DTW=2", "-DTH=2", "-DTOC=1"}},
    {Variant::Opt11, "conv_3d_buf_opt", 1, 1, {"-DTW=1", "-DTH=1", "-DTOC=1"}},
    // The tiled kernel reading a planar input.
    {Variant::OptPlanar42, "conv_3d_buf_opt", 4, 2, {"-DTW=4", "-DTH=2", "-DTOC=1", "-DPLANAR_IN"}},
    {Variant::OptPlanar22, "conv_3d_buf_opt", 2, 2, {"-DTW=2", "-DTH=2", "-DTOC=1", "-DPLANAR_IN"}},
    {Variant::OptPlanar11, "conv_3d_buf_opt", 1, 1, {"-DTW=1", "-DTH=1", "-DTOC=1", "-DPLANAR_IN"}},
};

// Runs one variant over the data and returns its packed output (with the guard tail).
std::vector<float> convOutput(const VariantInfo& var, const Shape& s, const Data& x) {
    const Out o = convExtent(s);
    const size_t inVol = static_cast<size_t>(s.d) * s.h * s.w;
    // A failed build records a failure and returns an empty vector.
    auto kernel = runtime()->buildKernel("conv_3d_buf", var.kernel, var.options, PRECISION_HIGH);
    EXPECT_TRUE(kernel) << var.kernel;
    if (!kernel) return {};
    // The nchw_in kernel and the PLANAR_IN builds read the input unpacked, so it is uploaded as
    // is.
    const bool planar = var.v == Variant::NchwIn || var.options.count("-DPLANAR_IN") != 0;
    DeviceBuffer in(planar ? x.input : toPacked(x.input, s.cin, inVol));
    // The direct convolution's weights are passed in [Cout][Cin][K] order.
    DeviceBuffer w(packConv3DWeights(x.weight.data(), s.cout, s.cin, s.kvol(), WeightOrder::OutInK));
    DeviceBuffer b(packConv3DBias(x.bias.data(), s.cout));
    // A packed output of cout rounded up to blocks of 4, plus the guard.
    DeviceBuffer out(withGuard(static_cast<size_t>(ceilDiv4(s.cout)) * o.vol() * 4));
    // One item covers a tile of tw × th outputs. For o.w = 7, tw = 4, o.h = 6, th = 2, o.d = 5 and
    // cout = 18: g0 = 2, g1 = 3 × 5 = 15, g2 = 5.
    const int g0 = (o.w + var.tw - 1) / var.tw, g1 = (o.h + var.th - 1) / var.th * o.d, g2 = ceilDiv4(s.cout);
    std::vector<Arg> args = {g0, g1, g2, in, w, b, out};
    for (const Arg& a : geometryArgs(s, o, planar ? s.cin : ceilDiv4(s.cin))) args.push_back(a);
    setArgs(kernel->get(), args);
    // The execution's launch shapes: the volume table for the tiled kernel, a
    // small group elsewhere; both leave rounded-up items past the edge.
    const Conv3DTile t = chooseConv3DTile(static_cast<int64_t>(o.vol()));
    // The tile's local shape, fitted to this runtime and kernel, is the shape the tiled variants
    // launch with.
    const std::vector<uint32_t> fit = fitLaunchLocal({t.local[0], t.local[1], t.local[2]}, runtime(), kernel);
    std::vector<size_t> local(fit.begin(), fit.end());
    // The one-voxel kernels other than conv_3d_buf_opt launch with a fixed small group.
    if (var.tw == 1 && var.th == 1 && std::string(var.kernel) != "conv_3d_buf_opt") local = {4, 2, 2};
    // launch rounds each global size up to the local size, so the kernel must drop the items past
    // the edge.
    launch(kernel->get(), {size_t(g0), size_t(g1), size_t(g2)}, local);
    return out.read();
}

// The label names the kernel, the tile and the shape, so a failure shows which run broke.
void runConv(const VariantInfo& var, const Shape& s, unsigned seed) {
    const Data x = randomData(s, seed);
    expectPacked(convOutput(var, s, x), reference(s, x, convExtent(s), false), s.cout, convExtent(s).vol(),
                 std::string(var.kernel) + " " + std::to_string(var.tw) + "x" + std::to_string(var.th) + " " +
                     s.name());
}

// 3 × 2 × 2 × 2 × 2 = 48 shapes plus 2 give 50 per variant, or 450 runs across the 9 variants,
// each with its own seed. For k = 3, p = 0, stride 2 on 5 × 6 × 7, the output is 2 × 2 × 3.
TEST(Conv3DKernels, EveryVariantMatchesTheReference) {
    if (runtime() == nullptr) GTEST_SKIP() << "no OpenCL device";
    std::vector<Shape> shapes;
    for (int cin : {1, 3, 8})
        for (int cout : {4, 18})
            for (int k : {1, 3})
                for (int st : {1, 2})
                    for (int p : {0, 1}) shapes.push_back({cin, cout, 5, 6, 7, {k, k, k}, {st, st, st}, {p, p, p}});
    // Output width 1 and odd, mixed extents.
    shapes.push_back({3, 4, 4, 5, 3, {3, 3, 3}, {1, 1, 1}, {0, 0, 0}});
    // Mixed per-axis kernel, stride and padding: the output is 3 × 5 × 11.
    shapes.push_back({8, 18, 3, 9, 11, {1, 3, 3}, {1, 2, 1}, {0, 1, 1}});
    unsigned seed = 1;
    for (const VariantInfo& v : kVariants)
        for (const Shape& s : shapes) runConv(v, s, seed++);
}

// Volumes past the tile thresholds, so the launch shapes of the tiled variants are exercised.
TEST(Conv3DKernels, TiledVariantsAtTheirVolumes) {
    // With kernel 3, pad 1 and stride 1 the extents are kept, so the voxel counts in the comments
    // are the input volumes.
    if (runtime() == nullptr) GTEST_SKIP() << "no OpenCL device";
    const Shape shapes[] = {
        {4, 4, 17, 23, 21, {3, 3, 3}, {1, 1, 1}, {1, 1, 1}},  // 8211 voxels: (2, 2)
        {1, 4, 40, 41, 43, {3, 3, 3}, {1, 1, 1}, {1, 1, 1}},  // 70520 voxels: (4, 2)
    };
    // Only the 4×2 and 2×2 tiles in both reads. The one-voxel builds are left out.
    for (const VariantInfo& v : kVariants)
        if (v.v == Variant::Opt42 || v.v == Variant::Opt22 || v.v == Variant::OptPlanar42 || v.v == Variant::OptPlanar22)
            for (const Shape& s : shapes) runConv(v, s, 99);
}

// The planar read of the tiled kernel gives the packed read's bits: same products in the
// same order, over tiles inside the rows and at both edges, partial channel blocks, strides.
TEST(Conv3DKernels, PlanarReadMatchesThePackedReadBitForBit) {
    // memcmp compares bits, so even +0 against −0 counts as a difference. The comparison also
    // covers the guard tail. Both reads of a pair use the same data.
    if (runtime() == nullptr) GTEST_SKIP() << "no OpenCL device";
    const Shape shapes[] = {
        {1, 4, 5, 6, 37, {3, 3, 3}, {1, 1, 1}, {1, 1, 1}},    // one channel; widths past whole tiles
        {6, 8, 4, 7, 19, {3, 3, 3}, {1, 1, 1}, {1, 1, 1}},    // a block and a half
        {8, 5, 3, 4, 26, {1, 3, 3}, {1, 1, 1}, {0, 1, 0}},    // no W padding, whole blocks
        {3, 4, 5, 6, 23, {3, 3, 3}, {2, 2, 2}, {1, 1, 1}},    // stride 2
        {5, 4, 2, 3, 3, {1, 1, 3}, {1, 1, 1}, {0, 0, 1}},     // rows narrower than a tile
        {4, 4, 17, 23, 21, {3, 3, 3}, {1, 1, 1}, {1, 1, 1}},  // 8211 voxels: (2, 2)
        {2, 4, 40, 41, 43, {3, 3, 3}, {1, 1, 1}, {1, 1, 1}},  // 70520 voxels: (4, 2)
    };
    const std::pair<Variant, Variant> pairs[] = {
        {Variant::Opt42, Variant::OptPlanar42}, {Variant::Opt22, Variant::OptPlanar22},
        {Variant::Opt11, Variant::OptPlanar11}};
    unsigned seed = 7;
    for (const Shape& s : shapes) {
        const Data x = randomData(s, seed++);
        for (const auto& p : pairs) {
            // The enumerator value indexes kVariants, which relies on the two being in the same
            // order.
            const std::vector<float> packed = convOutput(kVariants[static_cast<int>(p.first)], s, x);
            const std::vector<float> planar = convOutput(kVariants[static_cast<int>(p.second)], s, x);
            ASSERT_EQ(packed.size(), planar.size());
            size_t differ = 0;
            for (size_t i = 0; i < packed.size(); ++i) differ += std::memcmp(&packed[i], &planar[i], 4) != 0;
            EXPECT_EQ(differ, 0u) << s.name() << " tile " << kVariants[static_cast<int>(p.first)].tw << "x"
                                  << kVariants[static_cast<int>(p.first)].th;
        }
    }
}

// The planar kernel reads and writes unpacked data and takes cout as an extra argument. The packed
// kernel takes cin in blocks. Both then take kernel, stride and padding, and launch one item per
// output voxel with a 4 × 2 × 2 group.
void runDeconv(bool planar, const Shape& s, unsigned seed) {
    const Data x = randomData(s, seed);
    const Out o = deconvExtent(s);
    const size_t inVol = static_cast<size_t>(s.d) * s.h * s.w;
    auto kernel = runtime()->buildKernel("deconv_3d_buf", planar ? "deconv_3d_buf_nchw" : "deconv_3d_buf_nc4dhw4", {},
                                         PRECISION_HIGH);
    ASSERT_TRUE(kernel);
    DeviceBuffer in(planar ? x.input : toPacked(x.input, s.cin, inVol));
    // The transposed convolution's weights are passed in [Cin][Cout][K] order.
    DeviceBuffer w(packConv3DWeights(x.weight.data(), s.cout, s.cin, s.kvol(), WeightOrder::InOutK));
    DeviceBuffer b(packConv3DBias(x.bias.data(), s.cout));
    // A planar output holds cout × vol floats; a packed one rounds cout up to blocks of 4.
    const size_t outCount = planar ? static_cast<size_t>(s.cout) * o.vol() : size_t(ceilDiv4(s.cout)) * o.vol() * 4;
    DeviceBuffer out(withGuard(outCount));
    const int g0 = o.w, g1 = o.d * o.h, g2 = ceilDiv4(s.cout);
    std::vector<Arg> args = {g0, g1, g2, in, w, b, out};
    if (planar) {
        for (const Arg& a : std::vector<Arg>{s.cin, s.d, s.h, s.w, s.cout, o.d, o.h, o.w}) args.push_back(a);
    } else {
        for (const Arg& a : std::vector<Arg>{ceilDiv4(s.cin), s.d, s.h, s.w, o.d, o.h, o.w}) args.push_back(a);
    }
    for (const Arg& a : std::vector<Arg>{s.k[0], s.k[1], s.k[2], s.s[0], s.s[1], s.s[2], s.p[0], s.p[1], s.p[2]})
        args.push_back(a);
    setArgs(kernel->get(), args);
    launch(kernel->get(), {size_t(g0), size_t(g1), size_t(g2)}, {4, 2, 2});
    const auto ref = reference(s, x, o, true);
    const std::string what = std::string(planar ? "planar " : "packed ") + s.name();
    if (planar) {
        expectPlanar(out.read(), ref, what);
    } else {
        expectPacked(out.read(), ref, s.cout, o.vol(), what);
    }
}

// Six channel pairs times four shapes give 24 shapes, each run packed and then planar. The first
// shape maps 3 × 4 × 5 to 6 × 8 × 10.
TEST(Deconv3DKernels, PackedAndPlanarMatchTheReference) {
    if (runtime() == nullptr) GTEST_SKIP() << "no OpenCL device";
    std::vector<Shape> shapes;
    for (int cin : {1, 3, 8})
        for (int cout : {4, 18}) {
            Shape up{cin, cout, 3, 4, 5, {3, 3, 3}, {2, 2, 2}, {1, 1, 1}};
            up.op[0] = up.op[1] = up.op[2] = 1;  // the network's up-sampling: extent 2n
            shapes.push_back(up);
            shapes.push_back({cin, cout, 3, 4, 5, {2, 2, 2}, {2, 2, 2}, {0, 0, 0}});
            shapes.push_back({cin, cout, 3, 4, 5, {3, 3, 3}, {1, 1, 1}, {1, 1, 1}});
            // Unequal kernel, stride and padding per axis.
            shapes.push_back({cin, cout, 2, 3, 3, {1, 3, 2}, {1, 2, 3}, {0, 1, 0}});
        }
    unsigned seed = 7;
    for (bool planar : {false, true})
        for (const Shape& s : shapes) runDeconv(planar, s, seed++);
}

// Kernel 3, stride 2, pad 1, output padding 1 along depth: which taps reach which outputs.
TEST(Deconv3DKernels, StrideTwoTapsByOutputParity) {
    // One channel, depth 4, height and width 1. The filter runs along depth only: kernel (3,1,1),
    // stride (2,1,1), pad (1,0,0), output padding 1, for output depth (4 − 1)×2 − 2 + 3 + 1 = 8.
    if (runtime() == nullptr) GTEST_SKIP() << "no OpenCL device";
    auto kernel = runtime()->buildKernel("deconv_3d_buf", "deconv_3d_buf_nc4dhw4", {}, PRECISION_HIGH);
    ASSERT_TRUE(kernel);
    const int n = 4;
    std::vector<float> input(static_cast<size_t>(n) * 4, 0.0f);
    // A single packed block: lane 0 holds the channel, and lanes 1 to 3 stay zero.
    for (int i = 0; i < n; ++i) input[i * 4] = 1.0f + i;  // channel 0 = 1 + depth index
    for (int tap = 0; tap < 3; ++tap) {
        std::vector<float> wsrc(3, 0.0f);
        wsrc[tap] = 1.0f;
        DeviceBuffer in(input);
        DeviceBuffer w(packConv3DWeights(wsrc.data(), 1, 1, 3, WeightOrder::InOutK));
        // The expected values below require this bias to add nothing.
        DeviceBuffer b(packConv3DBias(nullptr, 1));
        // 2n voxels of one 4-lane block, followed by the guard.
        DeviceBuffer out(withGuard(2 * n * 4));
        // After the launch sizes and buffers come 1 block, input 4×1×1, output 8×1×1, kernel
        // 3,1,1, stride 2,1,1 and pad 1,0,0.
        setArgs(kernel->get(), {1, 2 * n, 1, in, w, b, out, 1, n, 1, 1, 2 * n, 1, 1, 3, 1, 1, 2, 1, 1, 1, 0, 0});
        launch(kernel->get(), {1, size_t(2 * n), 1}, {1, 1, 1});
        const auto got = out.read();
        for (int o = 0; o < 2 * n; ++o) {
            // Output o takes input (o + 1 - tap) / 2 when that is whole and in range.
            const int num = o + 1 - tap;
            // Output o gets tap t from input i when o = 2i − 1 + t. For tap 0 and o = 1, num = 2
            // gives input 1, so the value is 2. For tap 1 and o = 1, num is odd and the output is
            // 0. For tap 0 and o = 7, num / 2 = 4 is out of range and the output is 0.
            const float want = (num >= 0 && num % 2 == 0 && num / 2 < n) ? 1.0f + num / 2 : 0.0f;
            // Only lane 0 of each voxel is checked, against an exact value, since each output
            // takes at most one product.
            EXPECT_EQ(got[o * 4], want) << "tap " << tap << " output " << o;
        }
        // The first guard float must still be the sentinel, so the kernel wrote nothing past
        // output 2n − 1.
        EXPECT_EQ(got[2 * n * 4], kSentinel);
    }
}

}  // namespace
