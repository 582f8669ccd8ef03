// Records shared by the file formats and the segmentation pipeline: the float volume and the output class set.
#pragma once

#include <cstdint>
#include <vector>

namespace velor {

// A float volume, X fastest: element (z, y, x) lies at (z * ny + y) * nx + x.
// data always holds nz * ny * nx values.
struct Volume {
  std::vector<float> data;
  int64_t nz = 0;
  int64_t ny = 0;
  int64_t nx = 0;
};

// Output class set: the network's own classes or the six SPM tissue channels
// GM 0, WM 1, CSF 2, Bone 3, Soft 4, Air 5.
enum class ClassSet : int32_t { native = 0, spm6 = 1 };

}  // namespace velor
