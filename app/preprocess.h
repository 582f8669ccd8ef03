// Preprocessing stages: crop to the non-zero box, z-score, network grid, resampling.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "io/records.h"

namespace velor {

// Half-open voxel index range [lo, hi).
struct Range {
  int64_t lo = 0;
  int64_t hi = 0;
};

// A cropped volume and the box, in (Z, Y, X) order, that it was cut from.
struct CropResult {
  Volume vol;
  std::array<Range, 3> bbox{};
};

// The box of the non-zero voxels (a NaN counts as non-zero); the whole grid, marked
// empty, when there is none.
struct CropBox {
  std::array<Range, 3> bbox{};
  bool empty = false;
};
CropBox find_nonzero_box(const Volume& vol);
// The voxels of box, copied out of vol.
CropResult crop_to_box(const Volume& vol, const CropBox& box);
// crop_to_box of find_nonzero_box.
CropResult crop_to_nonzero(const Volume& vol);
void zscore_inplace(Volume& vol);
// Sizes, old and new spacings in one axis order; returns the new sizes.
std::array<int64_t, 3> compute_new_shape(std::array<int64_t, 3> shape,
                                         std::array<float, 3> old_spacing,
                                         std::array<float, 3> new_spacing);
// Output sizes in (Z, Y, X) order; the input is never changed.
Volume resample_cubic(const Volume& vol, int64_t nz, int64_t ny, int64_t nx);
Volume resample_trilinear(const Volume& vol, int64_t nz, int64_t ny, int64_t nx);
// The same into out, nz*ny*nx floats that do not overlap vol's voxels (all zero when
// vol is empty along an axis).
void resample_trilinear_into(const Volume& vol, int64_t nz, int64_t ny, int64_t nx, float* out);

}  // namespace velor
