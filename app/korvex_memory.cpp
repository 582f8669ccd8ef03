// The memory a run needs, estimated from its grids and its engines, and the refusal of runs that cannot fit.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <string>

#include "app/korvex.h"
#include "app/preprocess.h"
#include "quorin/deflux.hpp"

namespace velor {
namespace {

double voxels(const std::array<int64_t, 3>& g) {
  return static_cast<double>(g[0]) * static_cast<double>(g[1]) * static_cast<double>(g[2]);
}

}  // namespace

double estimate_run_bytes(const RunSettings& s, const RunGrids& g, double engine_bytes,
                          double process_bytes) {
  constexpr double f = sizeof(float);
  const double img = voxels(g.image), crop = voxels(g.crop), net = voxels(g.net);
  const double full = voxels(g.output);
  const double patch = voxels(s.patch);
  const double C = static_cast<double>(s.num_classes), K = static_cast<double>(s.out_channels);

  // The image beside its crop; then, the image released, the crop beside the cubic
  // resampling's two work arrays, then the second beside the result.
  const double x_pass = static_cast<double>(g.crop[0]) * static_cast<double>(g.crop[1]) *
                        static_cast<double>(g.net[2]);
  const double y_pass = static_cast<double>(g.crop[0]) * static_cast<double>(g.net[1]) *
                        static_cast<double>(g.net[2]);
  const double cubic = f * std::max(img + crop, crop + std::max(x_pass + y_pass, y_pass + net));
  // The network input, the class scores, the weight sum, the Gaussian map and one tile,
  // beside the engine of one fold.
  const double infer = f * (net * (C + 2) + 2 * patch) + engine_bytes;
  // The array the writer is given beside what the writer makes of it: a plain copy for
  // NIfTI; for gzip the compressed chunks and their joined stream; for JNIfTI the
  // reoriented payload beside its compressed form and that form's copy (or its base64
  // text). The compressed forms are taken as large as the data inside the head box
  // (outside it every voxel holds the same value, which compresses to nearly nothing),
  // and each compressing thread holds a piece of input or its coder's state.
  const double out = s.tpm ? f * K * full : full;
  const double inside = out * std::min(1.0, (s.upsample ? net : crop) / full);
  // The compressor as the writer sets it up: its threads and the chunk of input each holds.
  const double threads = deflux::compression_threads();
  const double chunk = static_cast<double>(deflux::env_options(6).chunk);
  const double coders = std::min(threads, std::ceil(out / chunk)) * chunk;
  double writer;
  if (s.format == "nii" && !ends_with_nocase(s.output, ".gz"))
    writer = out;
  else if (s.format == "nii")
    writer = 2 * inside + coders;
  else
    writer = std::max(2 * out, out + (s.format == "jnii" ? 7.0 / 3.0 : 2.0) * inside) + coders;
  const double write = out + writer;
  double post;
  if (s.upsample) {
    // The scores beside the output array on the network grid.
    post = f * C * net + out;
  } else {
    // The scores with one class map of scratch (the classes are resampled back into the
    // score buffer, or beside it when the crop grid is the larger), then the classes on
    // the crop grid beside the crop's labels or the output array.
    const double back = f * (C * (crop <= net ? net : net + crop) + net);
    post = std::max(back, f * C * crop + (s.tpm ? out : crop));
  }
  return kEstimateMargin *
         (process_bytes + kRunOverheadBytes + std::max({cubic, infer, post, write}));
}

RunGrids declared_run_grids(const RunSettings& s, const std::array<int64_t, 3>& grid,
                            const std::array<float, 3>& spacing) {
  RunGrids g;
  g.image = grid;
  g.crop = {1, 1, 1};
  g.net = {1, 1, 1};
  g.output = grid;
  if (s.upsample) {
    const float t = s.spacing;
    g.output = compute_new_shape(grid, {spacing[2], spacing[1], spacing[0]}, {t, t, t});
  }
  return g;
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
  // What the run needs whatever its crop: the image, and the output on the whole grid.
  const double need = estimate_run_bytes(s, declared_run_grids(s, grid, spacing), 0.0, 0.0);
  const double have = static_cast<double>(available_mb) * 1048576.0;
  if (need <= have) return;
  std::snprintf(text, sizeof text,
                "input grid %ldx%ldx%ld (Z,Y,X) at %.3gx%.3gx%.3g mm needs at least %.1f GB for "
                "this run, more than the %.1f GB this host has available (memory and free "
                "swap): %s",
                static_cast<long>(grid[0]), static_cast<long>(grid[1]), static_cast<long>(grid[2]),
                static_cast<double>(spacing[0]), static_cast<double>(spacing[1]),
                static_cast<double>(spacing[2]), need / 1e9, have / 1e9, path.c_str());
  throw std::runtime_error(text);
}

void check_run_fits(const std::string& path, const RunSettings& s, const RunGrids& g,
                    double need, int64_t available_mb) {
  if (available_mb <= 0) return;
  const double have = static_cast<double>(available_mb) * 1048576.0;
  if (need <= have) return;
  char text[640];
  std::snprintf(text, sizeof text,
                "the run on %s needs about %.1f GB (head box %ldx%ldx%ld, network grid "
                "%ldx%ldx%ld, patch %ldx%ldx%ld, %ld classes), more than the %.1f GB this host "
                "has available (memory and free swap)",
                path.c_str(), need / 1e9, static_cast<long>(g.crop[0]),
                static_cast<long>(g.crop[1]), static_cast<long>(g.crop[2]),
                static_cast<long>(g.net[0]), static_cast<long>(g.net[1]),
                static_cast<long>(g.net[2]), static_cast<long>(s.patch[0]),
                static_cast<long>(s.patch[1]), static_cast<long>(s.patch[2]),
                static_cast<long>(s.num_classes), have / 1e9);
  throw std::runtime_error(text);
}

}  // namespace velor
