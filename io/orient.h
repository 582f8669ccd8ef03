// Reorientation between a file's voxel grid and the canonical RAS grid.
#pragma once

#include <array>
#include <cstdint>

#include "app/preprocess.h"

namespace velor {

// A loaded image on the canonical grid, with what the writers need to restore
// the file grid and its orientation.
struct NiftiImage {
  Volume vol;                              // canonical voxels, (Z, Y, X), X fastest
  std::array<float, 16> affine{};          // file grid voxel-to-world, row-major
  std::array<float, 16> canonical_affine{};  // canonical grid voxel-to-world, row-major
  std::array<float, 3> spacing{};          // canonical voxel size in mm, (X, Y, Z)
  std::array<int32_t, 3> perm{0, 1, 2};    // per file axis: the canonical axis it becomes
  std::array<int32_t, 3> flip{1, 1, 1};    // per canonical axis: -1 where it runs against its file axis
  std::array<int64_t, 3> orig_dims{};      // file grid sizes (i, j, k)
  int32_t datatype = 0;                    // NIfTI datatype code of the input, 0 for JNIfTI
};

}  // namespace velor
