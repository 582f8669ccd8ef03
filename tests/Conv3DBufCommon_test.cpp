// Host-side tables of the OpenCL 3-D convolutions: packing, half conversion, launch geometry, reports.
#include "opencl/execution/Conv3DBufCommon.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "opencl/OpenCLHalf.hpp"
#include "opencl/OpenCLTuning.hpp"
#include "opencl/execution/LayerNormSplit.hpp"

namespace {

using namespace MNN::OpenCL;

// The expected indices follow one layout: 16-float tiles of 4 output by 4 input lanes, with ic%4*4
// + oc%4 inside a tile, and tiles ordered by output block, then kernel position, then input block,
// the input-block count being cin rounded up to blocks of 4. Last case: oc 17 is block 4 lane 1,
// ic 2 is block 0 lane 2, and cin 3 gives one input block, so ((4*27+26)*1+0)*16 + 2*4 + 1 = 2153.
TEST(Conv3DPack, IndexAndCount) {
    struct Case {
        int oc, ic, kpos, kvol, cin;
        size_t index;
    } cases[] = {
        {0, 0, 0, 27, 8, 0},
        {1, 0, 0, 27, 8, 1},                        // output lane
        {0, 1, 0, 27, 8, 4},                        // input lane
        {0, 4, 0, 27, 8, 16},                       // next input block
        {0, 0, 1, 27, 8, 32},                       // next kernel position: Cin4 tiles on
        {4, 0, 0, 27, 8, 27 * 2 * 16},              // next output block
        {17, 2, 26, 27, 3, ((4 * 27 + 26) * 1 * 4 + 2) * 4 + 1},
    };
    for (const auto& c : cases) EXPECT_EQ(conv3dPackedIndex(c.oc, c.ic, c.kpos, c.kvol, c.cin), c.index) << c.oc;
    // The count rounds both channel counts up to whole blocks of 4: Cout 18 gives 5 blocks and Cin
    // 3 gives 1, times 27 positions and 16 floats a tile; Cout 4 with Cin 8 gives 1 by 2 blocks.
    EXPECT_EQ(conv3dPackedCount(18, 3, 27), 5u * 1 * 27 * 16);
    EXPECT_EQ(conv3dPackedCount(4, 8, 1), 1u * 2 * 1 * 16);
}

// Both source orders land every weight once; the slots for padding lanes stay 0.
TEST(Conv3DPack, SourceOrdersAndZeroPadding) {
    // Cout 5 and Cin 3 both leave padding lanes, so the packed buffer of 2*1*2*16 = 64 floats
    // holds 30 weights and 34 padding slots.
    const int cout = 5, cin = 3, kvol = 2;
    std::vector<float> src(cout * cin * kvol);
    // Weights start at 1, so a zero in the packed buffer can only be a padding slot; counting
    // nonzero slots then shows padding stays 0 and no weight is dropped or written twice.
    for (size_t i = 0; i < src.size(); ++i) src[i] = 1.0f + i;
    const auto conv = packConv3DWeights(src.data(), cout, cin, kvol, WeightOrder::OutInK);
    const auto deconv = packConv3DWeights(src.data(), cout, cin, kvol, WeightOrder::InOutK);
    ASSERT_EQ(conv.size(), conv3dPackedCount(cout, cin, kvol));
    int nonzero = 0;
    for (size_t i = 0; i < conv.size(); ++i) nonzero += conv[i] != 0.0f;
    EXPECT_EQ(nonzero, cout * cin * kvol);
    for (int oc = 0; oc < cout; ++oc)
        for (int ic = 0; ic < cin; ++ic)
            for (int k = 0; k < kvol; ++k) {
                const size_t at = conv3dPackedIndex(oc, ic, k, kvol, cin);
                // OutInK reads the source as [Cout][Cin][kvol] and InOutK as [Cin][Cout][kvol];
                // both must land in the same packed slot for a given oc, ic and k.
                EXPECT_EQ(conv[at], src[(oc * cin + ic) * kvol + k]);
                EXPECT_EQ(deconv[at], src[(ic * cout + oc) * kvol + k]);
            }
    const float bias[5] = {1, 2, 3, 4, 5};
    // Bias is padded with zeros to a multiple of 4; with no bias the result is all zeros of the
    // rounded length, 3 giving 4.
    EXPECT_EQ(packConv3DBias(bias, 5), (std::vector<float>{1, 2, 3, 4, 5, 0, 0, 0}));
    EXPECT_EQ(packConv3DBias(nullptr, 3), (std::vector<float>{0, 0, 0, 0}));
}

// memcpy reinterprets the bit pattern as a float without the aliasing trouble of a pointer cast,
// so cases can be given as exact bit patterns.
float bitsToFloat(uint32_t b) {
    float f;
    std::memcpy(&f, &b, 4);
    return f;
}

// The expectations describe the conversion: the mantissa is cut, never rounded; any value from
// 65536 up, infinity and NaN all give the infinity pattern, with the sign kept; values below the
// smallest normal half, 2^-14, become a zero of the same sign.
TEST(HalfConversion, Truncates) {
    struct Case {
        float in;
        uint16_t out;
    } cases[] = {
        {1.0f, 0x3C00},
        {-2.0f, 0xC000},
        {65504.0f, 0x7BFF},
        {65535.99f, 0x7BFF},  // just below 65536 truncates to the largest half
        {65536.0f, 0x7C00},
        {-1e30f, 0xFC00},
        {std::ldexp(1.0f, -14), 0x0400},
        {std::nextafter(std::ldexp(1.0f, -14), 0.0f), 0x0000},  // no subnormals
        {-std::ldexp(1.0f, -20), 0x8000},
        {-0.0f, 0x8000},
        {0.0f, 0x0000},
        {std::numeric_limits<float>::quiet_NaN(), 0x7C00},
        {std::numeric_limits<float>::infinity(), 0x7C00},
        {bitsToFloat(0x3F801FFFu), 0x3C00},  // 1 + just under 2^-10: rounding would give 0x3C01
        {bitsToFloat(0x3F803000u), 0x3C01},  // 1 + 1.5 * 2^-10: rounding would give 0x3C02
        {0.1f, 0x2E66},                      // rounding would give 0x2E66 as well
        {0.3f, 0x34CC},                      // rounding would give 0x34CD
    };
    for (const auto& c : cases) EXPECT_EQ(truncFloatToHalf(c.in), c.out) << c.in;
    // Decoding goes further than encoding: halfToFloat turns the subnormal 0x0001 into 2^-24 even
    // though truncFloatToHalf never produces subnormals.
    EXPECT_EQ(halfToFloat(0x7BFF), 65504.0f);
    EXPECT_EQ(halfToFloat(0x0001), std::ldexp(1.0f, -24));
    EXPECT_TRUE(std::isinf(halfToFloat(0xFC00)));
    // With the half flag toStorage stores two bytes per value with the low byte first, so the high
    // bytes 0x3C and 0xC0 sit at offsets 1 and 3; without it each value keeps four bytes.
    const auto bytes = toStorage({1.0f, -2.0f}, true);
    ASSERT_EQ(bytes.size(), 4u);
    EXPECT_EQ(bytes[1], 0x3C);
    EXPECT_EQ(bytes[3], 0xC0);
    EXPECT_EQ(toStorage({1.0f, -2.0f}, false).size(), 8u);
}

// The variant follows volume alone: below 8192 it is 2, from 8192 to 65535 it is 1, and from 65536
// up it is 0, each with its own starting local size. fitLocalSize then cuts that size until the
// product is at most maxWg and each entry is at most its per-dimension limit, the third entry
// giving way first: {16,1,8} becomes {16,1,4} under a limit of 64 and {16,1,1} under 16.
TEST(Conv3DTile, VariantAndLocalSizeByVolumeAndLimit) {
    // wide allows 1024 in each dimension; narrow caps the third dimension at 4 and the other two
    // at 8.
    const std::vector<uint32_t> wide{1024, 1024, 1024}, narrow{8, 8, 4};
    struct Case {
        int64_t volume;
        uint32_t maxWg;
        const std::vector<uint32_t>& items;
        int variant;
        std::vector<uint32_t> local;
    } cases[] = {
        {8191, 1024, wide, 2, {8, 4, 4}},     {8192, 1024, wide, 1, {8, 2, 8}},
        {65535, 1024, wide, 1, {8, 2, 8}},    {65536, 1024, wide, 0, {16, 1, 8}},
        {1, 1024, wide, 2, {8, 4, 4}},        {int64_t(1) << 40, 4096, wide, 0, {16, 1, 8}},
        {65536, 64, wide, 0, {16, 1, 4}},     {8192, 64, wide, 1, {8, 2, 4}},
        {65536, 16, wide, 0, {16, 1, 1}},     {100, 32, wide, 2, {8, 4, 1}},
        {65536, 128, wide, 0, {16, 1, 8}},
        // The depth of blocks alone cannot bring a group within a small limit: the
        // width gives way next, so the launch fits.
        {65536, 8, wide, 0, {8, 1, 1}},       {8192, 8, wide, 1, {4, 2, 1}},
        {100, 8, wide, 2, {4, 2, 1}},
        // Per-dimension limits count as well as the product.
        {65536, 1024, narrow, 0, {8, 1, 4}},  {8192, 1024, narrow, 1, {8, 2, 4}},
        {8191, 32, narrow, 2, {8, 4, 1}},
    };
    for (const auto& c : cases) {
        const Conv3DTile t = chooseConv3DTile(c.volume);
        EXPECT_EQ(t.variant, c.variant) << c.volume;
        EXPECT_EQ(fitLocalSize({t.local[0], t.local[1], t.local[2]}, c.maxWg, c.items), c.local)
            << c.volume << " max " << c.maxWg;
    }
    // Tile width and height by variant: 0 is 1x1, 1 is 2x2 and 2 is 4x2, so smaller volumes get
    // larger tiles; the three volumes reach one variant each.
    const int tiles[3][2] = {{4, 2}, {2, 2}, {1, 1}};
    for (int64_t v : {100, 9000, 70000}) {
        const Conv3DTile t = chooseConv3DTile(v);
        EXPECT_EQ(t.tw, tiles[t.variant][0]);
        EXPECT_EQ(t.th, tiles[t.variant][1]);
    }
}

// readsPlanarOrigin holds only when every fact of the baseline holds: a virtual tensor with
// exactly one region, zero offsets, equal source and destination strides, and an origin that
// exists, lives on the device and is not packed.
TEST(Conv3DPlanarInput, OnlyAPlainViewOfAPlanarDeviceTensor) {
    PlanarViewFacts good;
    good.isVirtual = true;
    good.regionCount = 1;
    // Source and destination get the same strides, 7, 6 and 5, which the baseline needs.
    for (int i = 0; i < 3; ++i) good.srcStride[i] = good.dstStride[i] = 7 - i;
    good.hasOrigin = good.originOnDevice = true;
    EXPECT_TRUE(readsPlanarOrigin(good));

    struct Case {
        const char* what;
        void (*spoil)(PlanarViewFacts&);
    } cases[] = {
        {"not a view", [](PlanarViewFacts& f) { f.isVirtual = false; }},
        {"two regions", [](PlanarViewFacts& f) { f.regionCount = 2; }},
        {"no region", [](PlanarViewFacts& f) { f.regionCount = 0; }},
        {"source offset", [](PlanarViewFacts& f) { f.srcOffset = 4; }},
        {"destination offset", [](PlanarViewFacts& f) { f.dstOffset = 1; }},
        {"unequal strides", [](PlanarViewFacts& f) { f.dstStride[2] = 1; }},
        {"no origin", [](PlanarViewFacts& f) { f.hasOrigin = false; }},
        {"origin on the host", [](PlanarViewFacts& f) { f.originOnDevice = false; }},
        {"packed origin", [](PlanarViewFacts& f) { f.originPacked = true; }},
    };
    // Each case starts from the accepted baseline and spoils one fact, so each rejection is tied
    // to that single condition.
    for (const auto& c : cases) {
        PlanarViewFacts f = good;
        c.spoil(f);
        EXPECT_FALSE(readsPlanarOrigin(f)) << c.what;
    }
}

// envSwitchOn is on only when the value's first character is '1': trailing text is ignored, while
// an unset variable, an empty value, other words and a leading space are all off.
TEST(Switches, OnlyALeadingOneCounts) {
    struct Case {
        const char* value;
        bool on;
    } cases[] = {{"1", true}, {"1x", true}, {"10", true}, {"0", false}, {"", false}, {"true", false}, {" 1", false},
                 {nullptr, false}};
    for (const auto& c : cases) {
        if (c.value == nullptr) {
            unsetenv("KORVEX_TEST_SWITCH");
        } else {
            setenv("KORVEX_TEST_SWITCH", c.value, 1);
        }
        EXPECT_EQ(envSwitchOn("KORVEX_TEST_SWITCH"), c.on) << (c.value ? c.value : "(unset)");
    }
    // Read once: a later change has no effect.
    int cache = -1;
    setenv("KORVEX_TEST_SWITCH", "1", 1);
    // The cache starts at -1, meaning not yet read; cachedSwitch fills it on the first call and
    // returns the stored answer afterwards, so the following change to "0" is ignored.
    EXPECT_TRUE(cachedSwitch(cache, "KORVEX_TEST_SWITCH"));
    setenv("KORVEX_TEST_SWITCH", "0", 1);
    EXPECT_TRUE(cachedSwitch(cache, "KORVEX_TEST_SWITCH"));
    // Unset so the variable does not leak into later tests in this process.
    unsetenv("KORVEX_TEST_SWITCH");
}

// Table keys are the eight shape numbers in the header's order, and values hold total microseconds
// and call count; the report lists shapes by total, largest first, each with its share of the
// grand total.
TEST(Conv3DTiming, ReportSortsAndGuardsAnEmptyTotal) {
    // clockMicros scales a tick difference by 1e6 / CLOCKS_PER_SEC in floating point: half a
    // second of ticks is 500000 us, and 3 ticks keep their fraction.
    EXPECT_DOUBLE_EQ(clockMicros(0, CLOCKS_PER_SEC / 2), 500000.0);
    EXPECT_DOUBLE_EQ(clockMicros(10, 13), 3.0 * 1e6 / CLOCKS_PER_SEC);  // not truncated to whole seconds

    Conv3DTimingTable one;
    // 2500 us over 2 calls prints as total 2.5 ms and avg 1250.0 us, 100 percent of the whole.
    one[{{8, 16, 32, 32, 32, 1, 1, 1}}] = {2500.0, 2};
    const std::string r1 = formatTimingReport("Conv3D", one);
    EXPECT_EQ(r1,
              "\n[Conv3D::timing] shape (Cin,Cout,Dout,Hout,Wout,sd,sh,sw)  n_calls  total_ms  avg_us\n"
              "  Cin=8    Cout=16   D=32  H=32  W=32  s=(1,1,1)  n=2    total=    2.5 ms avg=1250.0 us  pct=100.0%\n"
              "  [Conv3D total]: 2.5 ms across 1 shapes\n");

    Conv3DTimingTable two;
    two[{{1, 4, 8, 8, 8, 1, 1, 1}}] = {1000.0, 1};
    two[{{4, 4, 4, 4, 4, 2, 2, 2}}] = {3000.0, 3};
    const std::string r2 = formatTimingReport("Deconv3D", two);
    EXPECT_LT(r2.find("Cin=4 "), r2.find("Cin=1 "));  // largest total first
    // The second shape holds 3000 of 4000 us, which is 75 percent; the total prints as 4.0 ms.
    EXPECT_NE(r2.find("pct= 75.0%"), std::string::npos);
    EXPECT_NE(r2.find("[Deconv3D total]: 4.0 ms across 2 shapes"), std::string::npos);

    Conv3DTimingTable zero;
    // An all-zero total would make each share 0/0; the report prints 0.0% instead of nan.
    zero[{{1, 1, 1, 1, 1, 1, 1, 1}}] = {0.0, 1};
    const std::string r0 = formatTimingReport("Conv3D", zero);
    EXPECT_NE(r0.find("pct=  0.0%"), std::string::npos) << r0;
    EXPECT_EQ(r0.find("nan"), std::string::npos);
}

TEST(Conv3DProbe, ReadIsClampedAndHalvesAreDecoded) {
    // Reads are capped at 32 bytes; smaller sizes, including 0, pass through unchanged.
    EXPECT_EQ(probeReadBytes(4096), 32u);
    EXPECT_EQ(probeReadBytes(8), 8u);
    EXPECT_EQ(probeReadBytes(0), 0u);

    const float f[2] = {1.5f, -2.0f};
    // Both decodes here give 8 floats: two 4-byte floats are followed by six zeros, and 16 bytes
    // of halves become eight values.
    auto v = decodeProbe(reinterpret_cast<const uint8_t*>(f), 8, false);
    EXPECT_EQ(v, (std::vector<float>{1.5f, -2.0f, 0, 0, 0, 0, 0, 0}));
    const uint16_t h[8] = {0x3C00, 0, 0xC000, 0x3800, 0, 0, 0, 0x3C00};
    v = decodeProbe(reinterpret_cast<const uint8_t*>(h), 16, true);
    EXPECT_EQ(v, (std::vector<float>{1, 0, -2, 0.5f, 0, 0, 0, 1}));
    const int32_t key[8] = {3, 18, 5, 6, 7, 1, 2, 2};
    // The key is read as Cin, Cout, D, H, W, sd, sh, sw, so {3,18,5,6,7,1,2,2} prints stride
    // (1,2,2) and out D=5, H=6, W=7; nz counts the nonzero values 1, -2, 0.5 and 1 out of 8, and
    // first4 shows the first four.
    EXPECT_EQ(formatProbeLine("Conv3D", key, 0, v),
              "[Conv3D::probe] Cin=3 Cout=18 s=(1,2,2) out=(D=5,H=6,W=7) read_ret=0 nz=4/8 first4=(1,0,-2,0.5)\n");
}

// The split is taken only when it is not switched off, the row is long enough and a multiple of 4,
// and gamma is absent (0) or as long as the row: 65532 stays whole though it is a multiple of 4,
// 65537 is not a multiple, and gamma of 32 or of twice the row keeps the single kernel.
TEST(LayerNormSplit, DecisionAndGeometry) {
    struct Case {
        bool nosplit;
        int64_t inside, gamma;
        bool split;
    } cases[] = {
        {false, 65536, 0, true},      {false, 65532, 0, false},   {false, 65537, 0, false},
        {false, 65540, 0, true},      {true, 65536, 0, false},    {false, 1 << 20, 1 << 20, true},
        {false, 65536, 32, false},  // gamma of another shape: single kernel
        {false, 65536, 65536 * 2, false},
    };
    for (const auto& c : cases) EXPECT_EQ(layerNormTakesSplit(c.nosplit, c.inside, c.gamma), c.split) << c.inside;

    // For 32 rows of 65536: inside4 = 65536/4 = 16384 vectors, split into 8 chunks of 2048
    // vectors; chunk records take 12 bytes per chunk per row, 8*32*12, and row records 8 bytes per
    // row.
    auto g = layerNormSplitGeometry(32, 65536);
    EXPECT_EQ(g.inside4, 16384);
    EXPECT_EQ(g.chunks, 8);
    EXPECT_EQ(g.chunkStatBytes, 8u * 32 * 12);
    EXPECT_EQ(g.rowStatBytes, 32u * 8);
    // 65540 gives 16385 vectors, so a ninth chunk holds the one left over.
    EXPECT_EQ(layerNormSplitGeometry(1, 65540).chunks, 9);
}

}  // namespace
