// The memory a run needs, estimated from the sizes before the input is read, and the refusal of runs that cannot fit.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <string>

#include "app/korvex.h"

namespace velor {
namespace {

// Grid size along one axis at the target spacing, as the resampling computes it; 0 for a
// spacing the reader will refuse.
double network_size(int64_t n, float spacing, float target) {
  if (!(std::isfinite(spacing) && spacing > 0.0f)) return 0.0;
  const double size = std::llround(static_cast<double>(spacing) / static_cast<double>(target) *
                                   static_cast<double>(n));
  return std::max(size, 1.0);
}

}  // namespace

double estimate_run_bytes(const RunSettings& s, const std::array<int64_t, 3>& grid,
                          const std::array<float, 3>& spacing) {
  constexpr double f = sizeof(float);
  const double Z = static_cast<double>(grid[0]), Y = static_cast<double>(grid[1]),
               X = static_cast<double>(grid[2]);
  const double img = Z * Y * X;  // also the crop: the head box is not known yet
  const double nz = network_size(grid[0], spacing[2], s.spacing),
               ny = network_size(grid[1], spacing[1], s.spacing),
               nx = network_size(grid[2], spacing[0], s.spacing);
  const double net = nz * ny * nx;
  const double patch = static_cast<double>(s.patch[0]) * static_cast<double>(s.patch[1]) *
                       static_cast<double>(s.patch[2]);
  const double C = static_cast<double>(s.num_classes), K = static_cast<double>(s.out_channels);

  // The image and the crop, with the cubic resampling's two work arrays, then the second
  // beside the result.
  const double cubic = f * (2 * img + std::max(Z * Y * nx + Z * ny * nx, Z * ny * nx + net));
  // The image, the network input, the class scores, the weight sum, the Gaussian map and
  // one tile, beside the library's pass.
  const double infer = f * (img + net * (C + 2) + 2 * patch) + kLibraryBytesPerVoxel * patch;
  double post;
  if (s.upsample) {
    // The scores beside the output array on the network grid, then that array and the
    // writer's copy of it.
    const double out = s.tpm ? f * K * net : net;
    post = f * img + std::max(f * C * net + out, 2 * out);
  } else {
    // The scores with one class map of scratch (the classes resampled back into the score
    // buffer, or beside it when the crop grid is the larger), then the resampled classes
    // beside the output array, then the output array and the writer's copy of it.
    const double back = f * (C * (img <= net ? net : net + img) + net);
    const double out = s.tpm ? f * K * img : img;
    post = f * img + std::max({back, f * C * img + out, 2 * out});
  }
  return std::max({cubic, infer, post});
}

void check_input_fits(const std::string& path, const RunSettings& s,
                      const std::array<int64_t, 3>& grid, const std::array<float, 3>& spacing,
                      int64_t available_mb) {
  char text[512];
  if (grid[0] <= 0 || grid[1] <= 0 || grid[2] <= 0) {
    std::snprintf(text, sizeof text, "input has no voxels (grid %ldx%ldx%ld, Z,Y,X): %s",
                  static_cast<long>(grid[0]), static_cast<long>(grid[1]),
                  static_cast<long>(grid[2]), path.c_str());
    throw std::runtime_error(text);
  }
  if (available_mb <= 0) return;
  const double need = estimate_run_bytes(s, grid, spacing);
  const double have = static_cast<double>(available_mb) * 1048576.0;
  if (need <= have) return;
  std::snprintf(text, sizeof text,
                "input grid %ldx%ldx%ld (Z,Y,X) at %.3gx%.3gx%.3g mm needs about %.1f GB for "
                "this run (patch %ldx%ldx%ld, %ld classes), more than the %.1f GB this host has "
                "available (memory and free swap): %s",
                static_cast<long>(grid[0]), static_cast<long>(grid[1]), static_cast<long>(grid[2]),
                static_cast<double>(spacing[0]), static_cast<double>(spacing[1]),
                static_cast<double>(spacing[2]), need / 1e9, static_cast<long>(s.patch[0]),
                static_cast<long>(s.patch[1]), static_cast<long>(s.patch[2]),
                static_cast<long>(s.num_classes), have / 1e9, path.c_str());
  throw std::runtime_error(text);
}

}  // namespace velor
