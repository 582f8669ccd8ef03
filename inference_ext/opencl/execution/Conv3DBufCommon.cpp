// Host-side pieces of the OpenCL 3-D convolution executions.
#include "opencl/execution/Conv3DBufCommon.hpp"

#include "opencl/OpenCLHalf.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace MNN {
namespace OpenCL {

std::vector<float> packConv3DWeights(const float* src, int cout, int cin, int kvol, WeightOrder order) {
    // The array is zero-filled first, so the padding lanes left when Cout or Cin is not a multiple
    // of 4 stay 0.
    std::vector<float> packed(conv3dPackedCount(cout, cin, kvol), 0.0f);
    // The outer loops follow the source order, with OutInK walking [oc][ic] and InOutK walking
    // [ic][oc]. So row starts at (a times b's extent plus b) times kvol, and both orders map to
    // the same packed (oc, ic) slot.
    for (int a = 0; a < (order == WeightOrder::OutInK ? cout : cin); ++a) {
        for (int b = 0; b < (order == WeightOrder::OutInK ? cin : cout); ++b) {
            const int oc = order == WeightOrder::OutInK ? a : b;
            const int ic = order == WeightOrder::OutInK ? b : a;
            const float* row = src + (static_cast<size_t>(a) * (order == WeightOrder::OutInK ? cin : cout) + b) * kvol;
            for (int k = 0; k < kvol; ++k) packed[conv3dPackedIndex(oc, ic, k, kvol, cin)] = row[k];
        }
    }
    return packed;
}

std::vector<float> packConv3DBias(const float* bias, int cout) {
    // Example: cout 6 gives 8 slots, and the last two stay 0.
    std::vector<float> packed(static_cast<size_t>(ceilDiv4(cout)) * 4, 0.0f);
    if (bias != nullptr) std::copy(bias, bias + cout, packed.begin());
    return packed;
}

uint16_t truncFloatToHalf(float value) {
    uint32_t b;
    std::memcpy(&b, &value, sizeof(b));
    const uint16_t sign = static_cast<uint16_t>((b >> 16) & 0x8000u);
    // Rebiases the exponent from float's 127 to half's 15. For 1.0f the exponent field is 127, so
    // e is 15 and the result is sign | 15 << 10 with a zero mantissa.
    const int e = static_cast<int>((b >> 23) & 255u) - 112;
    // An exponent field at or below 112, meaning a magnitude below 2^-14, becomes signed zero.
    if (e <= 0) return sign;
    if (e > 30) return static_cast<uint16_t>(sign | 0x7C00u);
    return static_cast<uint16_t>(sign | (e << 10) | ((b >> 13) & 0x3FFu));
}

std::vector<uint8_t> toStorage(const std::vector<float>& values, bool halfStorage) {
    std::vector<uint8_t> bytes(values.size() * (halfStorage ? 2 : 4));
    if (!halfStorage) {
        if (!values.empty()) std::memcpy(bytes.data(), values.data(), bytes.size());
        return bytes;
    }
    for (size_t i = 0; i < values.size(); ++i) {
        const uint16_t h = truncFloatToHalf(values[i]);
        std::memcpy(bytes.data() + 2 * i, &h, 2);
    }
    return bytes;
}

Conv3DTile conv3DTileVariant(int variant) {
    static const Conv3DTile tiles[kConv3DTileVariants] = {
        {0, 4, 2, {16, 1, 8}}, {1, 2, 2, {8, 2, 8}}, {2, 1, 1, {8, 4, 4}}};
    return tiles[variant];
}

// Example: an output volume of 32 x 32 x 16 = 16384 is at least 8192 but below 65536, so it takes
// variant 1 with 2 x 2 tiles; exactly 65536 already takes variant 0.
Conv3DTile chooseConv3DTile(int64_t v) { return conv3DTileVariant(v >= 65536 ? 0 : v >= 8192 ? 1 : 2); }

bool readsPlanarOrigin(const PlanarViewFacts& f) {
    // Only a view with one region, zero offsets and equal source and destination strides maps its
    // elements one to one onto its origin.
    if (!f.isVirtual || f.regionCount != 1) return false;
    if (f.srcOffset != 0 || f.dstOffset != 0) return false;
    for (int i = 0; i < 3; ++i) {
        if (f.srcStride[i] != f.dstStride[i]) return false;
    }
    return f.hasOrigin && f.originOnDevice && !f.originPacked;
}

bool envSwitchOn(const char* name) {
    const char* v = std::getenv(name);
    // Only the first character is checked, so "10" turns the switch on and "true" leaves it off.
    return v != nullptr && v[0] == '1';
}

bool cachedSwitch(int& cache, const char* name) {
    // Any negative cache means the switch has not been read yet. After the first read the
    // environment is not consulted again, so later changes to it are ignored.
    if (cache < 0) cache = envSwitchOn(name) ? 1 : 0;
    return cache == 1;
}

bool Conv3DShapeKey::operator<(const Conv3DShapeKey& o) const {
    // Compares all eight fields lexicographically, which gives the strict ordering that std::map
    // needs.
    return std::lexicographical_compare(v, v + 8, o.v, o.v + 8);
}

double clockMicros(std::clock_t t0, std::clock_t t1) {
    // Example: a difference of CLOCKS_PER_SEC / 1000 ticks gives 1000 microseconds.
    return static_cast<double>(t1 - t0) / static_cast<double>(CLOCKS_PER_SEC) * 1e6;
}

std::string formatTimingReport(const char* kind, const Conv3DTimingTable& table) {
    std::vector<std::pair<Conv3DShapeKey, Conv3DTiming>> rows(table.begin(), table.end());
    // A stable sort by descending total, so shapes with equal totals keep the map's key order.
    std::stable_sort(rows.begin(), rows.end(),
                     [](const auto& a, const auto& b) { return a.second.totalUs > b.second.totalUs; });
    double sum = 0.0;
    for (const auto& r : rows) sum += r.second.totalUs;
    char line[256];
    std::string out;
    std::snprintf(line, sizeof(line), "\n[%s::timing] shape (Cin,Cout,Dout,Hout,Wout,sd,sh,sw)  n_calls  total_ms  avg_us\n",
                  kind);
    out += line;
    for (const auto& r : rows) {
        const int32_t* k = r.first.v;
        const Conv3DTiming& t = r.second;
        // A shape with no calls shows an average of 0, and a table whose totals are all 0 shows 0
        // percent, so neither divides by zero.
        const double avg = t.calls > 0 ? t.totalUs / t.calls : 0.0;
        const double pct = sum > 0.0 ? 100.0 * t.totalUs / sum : 0.0;
        std::snprintf(line, sizeof(line),
                      "  Cin=%-4d Cout=%-4d D=%-3d H=%-3d W=%-3d s=(%d,%d,%d)  n=%-4d total=%7.1f ms avg=%6.1f us  pct=%5.1f%%\n",
                      k[0], k[1], k[2], k[3], k[4], k[5], k[6], k[7], t.calls, t.totalUs / 1000.0, avg, pct);
        out += line;
    }
    std::snprintf(line, sizeof(line), "  [%s total]: %.1f ms across %zu shapes\n", kind, sum / 1000.0, rows.size());
    out += line;
    return out;
}

// Reads at most 32 bytes, which holds eight floats; with halves, decodeProbe uses only the first
// 16 of those bytes.
size_t probeReadBytes(size_t bufferBytes) { return std::min<size_t>(32, bufferBytes); }

std::vector<float> decodeProbe(const uint8_t* bytes, size_t count, bool halfStorage) {
    std::vector<float> values(8, 0.0f);
    const size_t size = halfStorage ? 2 : 4;
    // A value is decoded only when all of its bytes lie within count; for example, six bytes of
    // floats decode one value, and the slots not decoded stay 0.
    for (size_t i = 0; i < 8 && (i + 1) * size <= count; ++i) {
        if (halfStorage) {
            uint16_t h;
            std::memcpy(&h, bytes + 2 * i, 2);
            values[i] = halfToFloat(h);
        } else {
            std::memcpy(&values[i], bytes + 4 * i, 4);
        }
    }
    return values;
}

std::string formatProbeLine(const char* kind, const int32_t k[8], int readStatus, const std::vector<float>& values) {
    int nz = 0;
    for (float v : values) nz += v != 0.0f ? 1 : 0;
    char line[320];
    // The strides k[5..7] print before the output extents k[2..4], and values must hold at least
    // four entries; nz counts the nonzero entries among all of them.
    std::snprintf(line, sizeof(line),
                  "[%s::probe] Cin=%d Cout=%d s=(%d,%d,%d) out=(D=%d,H=%d,W=%d) read_ret=%d nz=%d/8 first4=(%g,%g,%g,%g)\n",
                  kind, k[0], k[1], k[5], k[6], k[7], k[2], k[3], k[4], readStatus, nz, values[0], values[1], values[2],
                  values[3]);
    return line;
}

}  // namespace OpenCL
}  // namespace MNN
