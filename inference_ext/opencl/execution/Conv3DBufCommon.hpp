// Host-side pieces shared by the OpenCL 3-D convolution executions: weight packing,
// half conversion, launch geometry, the planar-input test, switches, timing and probe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <map>
#include <string>
#include <vector>

namespace MNN {
namespace OpenCL {

inline int ceilDiv4(int n) { return (n + 3) / 4; }

// Packed weight layout [Cout/4][kd][kh][kw][Cin/4][4 input lanes][4 output lanes]:
// the index of weight (oc, ic) at kernel position kpos (kvol positions in all).
inline size_t conv3dPackedIndex(int oc, int ic, int kpos, int kvol, int cin) {
    const size_t cin4 = static_cast<size_t>(ceilDiv4(cin));
    return ((((static_cast<size_t>(oc / 4) * kvol + kpos) * cin4 + ic / 4) * 4 + ic % 4) * 4) + oc % 4;
}

// Elements of the packed weight array: Cout4 x Cin4 x kvol x 16.
inline size_t conv3dPackedCount(int cout, int cin, int kvol) {
    return static_cast<size_t>(ceilDiv4(cout)) * ceilDiv4(cin) * kvol * 16;
}

// Order of the operation's own weight array: [Cout][Cin][k...] for a convolution,
// [Cin][Cout][k...] for a transposed convolution.
enum class WeightOrder { OutInK, InOutK };

// The packed array, every slot that no weight fills 0.
std::vector<float> packConv3DWeights(const float* src, int cout, int cin, int kvol, WeightOrder order);

// Bias padded to Cout4 x 4 (null bias: all 0).
std::vector<float> packConv3DBias(const float* bias, int cout);

// Float to half bits by truncation: no subnormals (signed zero), no rounding,
// overflow and NaN both to signed infinity.
uint16_t truncFloatToHalf(float value);

// Values converted to the element type of the kernels: floats as they are, or
// halves when halfStorage; the result holds the bytes to upload.
std::vector<uint8_t> toStorage(const std::vector<float>& values, bool halfStorage);

// A tiled variant of the convolution kernel: TW x TH outputs per work item, and its local size.
struct Conv3DTile {
    int variant;
    int tw, th;
    uint32_t local[3];
};
// The variants, in order: (4,2), (2,2), (1,1).
constexpr int kConv3DTileVariants = 3;
Conv3DTile conv3DTileVariant(int variant);
// The variant chosen by output volume.
Conv3DTile chooseConv3DTile(int64_t outputVolume);

// What the planar-input test looks at in an input tensor that may be a view.
struct PlanarViewFacts {
    bool isVirtual = false;
    int regionCount = 0;
    int srcOffset = 0, dstOffset = 0;
    int srcStride[3] = {0, 0, 0};
    int dstStride[3] = {0, 0, 0};
    bool hasOrigin = false;
    bool originOnDevice = false;
    bool originPacked = false;  // dimension format NC4HW4
};
// True when the convolution may read the view's planar origin buffer directly.
bool readsPlanarOrigin(const PlanarViewFacts& facts);

// An environment switch: on when set and its first character is '1'.
bool envSwitchOn(const char* name);
// Reads the switch into cache when the cache is still -1; returns it as a bool.
bool cachedSwitch(int& cache, const char* name);

// Timing table of one execution kind, by (Cin, Cout, Do, Ho, Wo, sd, sh, sw).
struct Conv3DShapeKey {
    int32_t v[8];
    bool operator<(const Conv3DShapeKey& o) const;
};
struct Conv3DTiming {
    double totalUs = 0.0;
    int32_t calls = 0;
};
using Conv3DTimingTable = std::map<Conv3DShapeKey, Conv3DTiming>;

// Processor time between two clock readings in microseconds.
double clockMicros(std::clock_t t0, std::clock_t t1);

// The exit report: "Conv3D" or "Deconv3D" names the header and the total line.
std::string formatTimingReport(const char* kind, const Conv3DTimingTable& table);

// Bytes the probe reads from an output buffer of bufferBytes, and the values it
// decodes from them (at most eight, halves when halfStorage).
size_t probeReadBytes(size_t bufferBytes);
std::vector<float> decodeProbe(const uint8_t* bytes, size_t count, bool halfStorage);
// The probe line: "[<kind>::probe] Cin=... first4=(...)\n".
std::string formatProbeLine(const char* kind, const int32_t key[8], int readStatus, const std::vector<float>& values);

}  // namespace OpenCL
}  // namespace MNN
