// Channel packing helpers: planes <-> groups of four interleaved channels.
#include "core/ChannelPacking.hpp"

#include <cstring>

namespace MNN {

void MNNPackC4(float* dst, const float* src, size_t area, size_t depth, int* areaOffset) {
    // Source planes lie areaOffset[0] floats apart. A destination group starts every
    // areaOffset[1]*4 floats, because each of its area pixels holds four lanes.
    const size_t srcStep = static_cast<size_t>(areaOffset[0]);
    const size_t dstStep = static_cast<size_t>(areaOffset[1]) * 4;
    const size_t groups = (depth + 3) / 4;
    for (size_t z = 0; z < groups; ++z) {
        float* d = dst + z * dstStep;
        // The group count rounds up, and only the last group can be partial: depth 6 gives two
        // groups, the second with lanes = 2.
        const size_t lanes = depth - z * 4 < 4 ? depth - z * 4 : 4;
        // A partial group is zeroed whole before its lanes are written, so the lanes past depth
        // read as 0 in the packed layout.
        if (lanes < 4) std::memset(d, 0, area * 4 * sizeof(float));
        for (size_t l = 0; l < lanes; ++l) {
            const float* s = src + (z * 4 + l) * srcStep;
            for (size_t i = 0; i < area; ++i) d[i * 4 + l] = s[i];
        }
    }
}

void MNNUnpackC4(float* dst, const float* src, size_t area, size_t depth, int* areaOffset) {
    const size_t srcStep = static_cast<size_t>(areaOffset[0]) * 4;
    const size_t dstStep = static_cast<size_t>(areaOffset[1]);
    const size_t groups = (depth + 3) / 4;
    for (size_t z = 0; z < groups; ++z) {
        const float* s = src + z * srcStep;
        const size_t lanes = depth - z * 4 < 4 ? depth - z * 4 : 4;
        // Lanes past depth in the last group are skipped, so dst gets exactly depth planes and no
        // padding lanes.
        for (size_t l = 0; l < lanes; ++l) {
            float* d = dst + (z * 4 + l) * dstStep;
            for (size_t i = 0; i < area; ++i) d[i] = s[i * 4 + l];
        }
    }
}

}  // namespace MNN
