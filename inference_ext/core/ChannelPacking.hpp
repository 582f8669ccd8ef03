// Channel packing: planes <-> NC4HW4 groups of four channels.
#pragma once

#include <cstddef>

namespace MNN {

// Packs `depth` planes of `area` floats into groups of four channels.
// areaOffset[0]: the source's plane step (floats); areaOffset[1]: the
// destination's group plane step (in units of 4 floats). Lanes of a last,
// partial group are written as 0.
void MNNPackC4(float* dst, const float* src, size_t area, size_t depth, int* areaOffset);

// The reverse: areaOffset[0] is the source's group plane step (in units of
// 4 floats), areaOffset[1] the destination's plane step (floats).
void MNNUnpackC4(float* dst, const float* src, size_t area, size_t depth, int* areaOffset);

}  // namespace MNN
