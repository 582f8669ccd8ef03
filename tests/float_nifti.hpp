// Test helper: the bytes of a single-file NIfTI-1 image of float32 voxels at 2 mm, without
// orientation (so the canonical grid is the file's).
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

namespace test_nifti {

// dims is {dim[0], ni, nj, nk, ...} (missing sizes are 1); voxels in file order, i fastest.
inline std::vector<uint8_t> nifti(std::vector<int16_t> dims, const std::vector<float>& voxels) {
  std::vector<uint8_t> b(352, 0);
  auto put = [&](size_t off, auto v) { std::memcpy(b.data() + off, &v, sizeof v); };
  put(0, int32_t{348});
  for (size_t i = 0; i < 8; ++i) put(40 + 2 * i, i < dims.size() ? dims[i] : int16_t{1});
  put(70, int16_t{16});
  put(72, int16_t{32});
  for (size_t i = 0; i < 3; ++i) put(80 + 4 * i, 2.0f);
  put(108, 352.0f);
  std::memcpy(b.data() + 344, "n+1", 4);
  b.resize(352 + voxels.size() * sizeof(float));
  if (!voxels.empty()) std::memcpy(b.data() + 352, voxels.data(), voxels.size() * sizeof(float));
  return b;
}

}  // namespace test_nifti
