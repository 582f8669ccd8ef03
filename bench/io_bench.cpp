// Times reading a gzip NIfTI-1 head volume onto the canonical grid and writing a gzip label map.
//
//   io_bench --make FILE            writes a 256x256x192 float32 left-posterior-superior image
//   io_bench --read FILE [N]        best seconds of N loads
//   io_bench --labels FILE OUT [N]  best seconds of N label writes on FILE's grid
//   io_bench --tpm FILE OUT [N]     best seconds of N 18-class probability-map writes
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "io/nifti_io.h"

namespace {

constexpr int64_t kNi = 256, kNj = 256, kNk = 192;

// A smooth head-sized blob with deterministic noise, zero outside, on an LPS grid.
velor::NiftiImage make_image(std::vector<float>& canon) {
  velor::NiftiImage img;
  img.affine = {-1, 0, 0, 128, 0, -1, 0, 128, 0, 0, 1, -96, 0, 0, 0, 1};
  img.orig_dims = {kNi, kNj, kNk};
  img.perm = {0, 1, 2};
  img.flip = {-1, -1, 1};
  img.vol.nx = kNi;
  img.vol.ny = kNj;
  img.vol.nz = kNk;
  canon.assign(static_cast<size_t>(kNi * kNj * kNk), 0.0f);
  uint32_t state = 12345u;
  size_t i = 0;
  for (int64_t z = 0; z < kNk; ++z)
    for (int64_t y = 0; y < kNj; ++y)
      for (int64_t x = 0; x < kNi; ++x, ++i) {
        const double dz = (z - kNk / 2) / 80.0, dy = (y - kNj / 2) / 100.0, dx = (x - kNi / 2) / 90.0;
        const double r2 = dx * dx + dy * dy + dz * dz;
        state = state * 1664525u + 1013904223u;
        const double noise = ((state >> 8) & 255) / 256.0 - 0.5;
        if (r2 < 1.0) canon[i] = static_cast<float>(static_cast<int>(300.0 * (1.2 - r2) + 40.0 * noise));
      }
  return img;
}

constexpr int64_t kClasses = 18;

// Softmax-like class probabilities [c][z][y][x]: background 1 outside the head, smooth
// mixtures inside, so that the map compresses about as a real one does.
std::vector<float> make_probs(const velor::Volume& vol) {
  const size_t n = vol.data.size();
  std::vector<float> probs(static_cast<size_t>(kClasses) * n, 0.0f);
  for (size_t i = 0; i < n; ++i) {
    if (vol.data[i] == 0.0f) {
      probs[i] = 1.0f;
      continue;
    }
    float e[kClasses], sum = 0.0f;
    for (int64_t c = 0; c < kClasses; ++c) {
      e[c] = std::exp(std::sin(0.01f * vol.data[i] * static_cast<float>(c + 1) + 0.37f * c) * 4.0f);
      sum += e[c];
    }
    for (int64_t c = 0; c < kClasses; ++c) probs[c * n + i] = e[c] / sum;
  }
  return probs;
}

template <typename F>
double best_of(int reps, F f) {
  double best = 1e30;
  for (int r = 0; r < reps; ++r) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (s < best) best = s;
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], "--make") == 0) {
    std::vector<float> canon;
    const velor::NiftiImage img = make_image(canon);
    velor::save_nifti_tpm(argv[2], img, canon.data(), 1);  // one class: a 3-D float image
    return 0;
  }
  if (argc >= 3 && std::strcmp(argv[1], "--read") == 0) {
    const int reps = argc > 3 ? std::atoi(argv[3]) : 3;
    size_t voxels = 0;
    const double s = best_of(reps, [&] { voxels = velor::load_nifti_ras(argv[2]).vol.data.size(); });
    std::printf("seconds %.4f\nvoxels %zu\n", s, voxels);
    return 0;
  }
  if (argc >= 4 && std::strcmp(argv[1], "--labels") == 0) {
    const int reps = argc > 4 ? std::atoi(argv[4]) : 3;
    const velor::NiftiImage img = velor::load_nifti_ras(argv[2]);
    std::vector<uint8_t> labels(img.vol.data.size());
    for (size_t i = 0; i < labels.size(); ++i) labels[i] = static_cast<uint8_t>(static_cast<int>(img.vol.data[i]) / 20);
    const double s = best_of(reps, [&] { velor::save_nifti_labels(argv[3], img, labels.data()); });
    std::printf("seconds %.4f\n", s);
    return 0;
  }
  if (argc >= 4 && std::strcmp(argv[1], "--tpm") == 0) {
    const int reps = argc > 4 ? std::atoi(argv[4]) : 3;
    const velor::NiftiImage img = velor::load_nifti_ras(argv[2]);
    const std::vector<float> probs = make_probs(img.vol);
    const double s = best_of(reps, [&] {
      velor::save_nifti_tpm(argv[3], img, probs.data(), kClasses);
    });
    std::printf("seconds %.4f\n", s);
    return 0;
  }
  std::fprintf(stderr,
               "usage: io_bench --make FILE | --read FILE [N] | --labels FILE OUT [N] |"
               " --tpm FILE OUT [N]\n");
  return 2;
}
