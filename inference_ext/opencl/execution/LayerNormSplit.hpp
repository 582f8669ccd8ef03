// When a layer norm takes the three-kernel split path, and the geometry of that path.
#pragma once

#include <cstddef>
#include <cstdint>

namespace MNN {
namespace OpenCL {

constexpr int kSplitChunk4 = 2048;  // vectors per statistics chunk (8192 values)
constexpr int kSplitLocal = 256;    // work items of a statistics or normalisation group
constexpr int kSplitMergeLocal = 64;

// Rows of more than 65535 values, a multiple of 4, take the split path unless
// nosplit is set. The split kernels index gamma and beta by position in the row,
// so they must be absent (gammaCount 0) or hold exactly one row's values.
inline bool layerNormTakesSplit(bool nosplit, int64_t inside, int64_t gammaCount) {
    if (nosplit || inside % 4 != 0 || inside <= 65535) return false;
    return gammaCount == 0 || gammaCount == inside;
}

struct LayerNormSplitGeometry {
    int inside4;
    int chunks;
    uint64_t chunkStatBytes;  // rows x chunks records of {n, mean, M2}
    uint64_t rowStatBytes;    // rows records of {mean, 1 / sqrt(var + eps)}
};

inline LayerNormSplitGeometry layerNormSplitGeometry(int rows, int inside) {
    LayerNormSplitGeometry g;
    g.inside4 = inside / 4;
    g.chunks = (g.inside4 + kSplitChunk4 - 1) / kSplitChunk4;
    g.chunkStatBytes = static_cast<uint64_t>(g.chunks) * static_cast<uint64_t>(rows) * 12;
    g.rowStatBytes = static_cast<uint64_t>(rows) * 8;
    return g;
}

}  // namespace OpenCL
}  // namespace MNN
