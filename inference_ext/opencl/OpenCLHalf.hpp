// Conversions between 32-bit floats and 16-bit halves for host-device copies and weights.
#pragma once

#include <cstdint>
#include <cstring>

namespace MNN {
namespace OpenCL {

// Round-to-nearest-even conversion (subnormals kept, NaN stays NaN).
inline uint16_t floatToHalf(float f) {
    uint32_t b;
    std::memcpy(&b, &f, 4);
    const uint32_t sign = (b >> 16) & 0x8000u;
    const uint32_t absb = b & 0x7FFFFFFFu;
    if (absb >= 0x7F800000u) return static_cast<uint16_t>(sign | 0x7C00u | (absb > 0x7F800000u ? 0x200u : 0u));
    if (absb >= 0x477FF000u) return static_cast<uint16_t>(sign | 0x7C00u);  // rounds past the largest half
    if (absb < 0x38800000u) {
        // Subnormal half (or zero): shift the full mantissa into place with rounding.
        if (absb < 0x33000000u) return static_cast<uint16_t>(sign);
        const uint32_t e = absb >> 23;
        const uint32_t m = (absb & 0x7FFFFFu) | 0x800000u;
        const uint32_t shift = 126 - e;
        uint32_t h = m >> shift;
        const uint32_t rest = m & ((1u << shift) - 1u);
        const uint32_t half = 1u << (shift - 1);
        if (rest > half || (rest == half && (h & 1u))) ++h;
        return static_cast<uint16_t>(sign | h);
    }
    uint32_t h = ((absb >> 13) - (112u << 10));
    const uint32_t rest = absb & 0x1FFFu;
    if (rest > 0x1000u || (rest == 0x1000u && (h & 1u))) ++h;
    return static_cast<uint16_t>(sign | h);
}

inline float halfToFloat(uint16_t h) {
    const uint32_t sign = static_cast<uint32_t>(h & 0x8000u) << 16;
    uint32_t e = (h >> 10) & 0x1Fu;
    uint32_t m = h & 0x3FFu;
    uint32_t b;
    if (e == 0) {
        if (m == 0) {
            b = sign;
        } else {
            e = 113;
            while ((m & 0x400u) == 0) {
                m <<= 1;
                --e;
            }
            b = sign | (e << 23) | ((m & 0x3FFu) << 13);
        }
    } else if (e == 31) {
        b = sign | 0x7F800000u | (m << 13);
    } else {
        b = sign | ((e + 112) << 23) | (m << 13);
    }
    float f;
    std::memcpy(&f, &b, 4);
    return f;
}

}  // namespace OpenCL
}  // namespace MNN
