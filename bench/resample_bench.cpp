// Times the cubic resampling of a 256x256x192 volume from 1 mm to 0.75 mm and its peak memory.
//
//   resample_bench --write FILE   writes the input volume as raw float32, [z][y][x]
//   resample_bench [--reps N]     prints the best time of N runs and the memory high-water mark
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "app/preprocess.h"

namespace {

constexpr int64_t kNz = 192, kNy = 256, kNx = 256;

// A smooth head-sized blob with deterministic noise, zero outside.
velor::Volume make_input() {
  velor::Volume v;
  v.nz = kNz;
  v.ny = kNy;
  v.nx = kNx;
  v.data.assign(static_cast<size_t>(kNz * kNy * kNx), 0.0f);
  uint32_t state = 12345u;
  size_t i = 0;
  for (int64_t z = 0; z < kNz; ++z)
    for (int64_t y = 0; y < kNy; ++y)
      for (int64_t x = 0; x < kNx; ++x, ++i) {
        const double dz = (z - kNz / 2) / 80.0, dy = (y - kNy / 2) / 100.0, dx = (x - kNx / 2) / 90.0;
        const double r2 = dx * dx + dy * dy + dz * dz;
        state = state * 1664525u + 1013904223u;
        const double noise = (state >> 8) / 16777216.0 - 0.5;
        if (r2 < 1.0) v.data[i] = static_cast<float>(300.0 * (1.2 - r2) + 40.0 * noise);
      }
  return v;
}

// A field of /proc/self/status in bytes (VmRSS, VmHWM).
long long status_bytes(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const size_t n = std::strlen(field);
  while (std::getline(in, line)) {
    if (line.compare(0, n, field) == 0 && line.size() > n && line[n] == ':') {
      return std::atoll(line.c_str() + n + 1) * 1024;
    }
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  int reps = 3;
  const char* write_path = nullptr;
  for (int a = 1; a < argc; ++a) {
    if (std::strcmp(argv[a], "--reps") == 0 && a + 1 < argc) {
      reps = std::atoi(argv[++a]);
    } else if (std::strcmp(argv[a], "--write") == 0 && a + 1 < argc) {
      write_path = argv[++a];
    } else {
      std::fprintf(stderr, "usage: %s [--reps N] [--write FILE]\n", argv[0]);
      return 2;
    }
  }
  const long long base = status_bytes("VmRSS");
  const velor::Volume in = make_input();
  if (write_path) {
    std::ofstream out(write_path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(in.data.data()),
              static_cast<std::streamsize>(in.data.size() * sizeof(float)));
    if (!out) {
      std::fprintf(stderr, "cannot write %s\n", write_path);
      return 1;
    }
    return 0;
  }
  const std::array<int64_t, 3> shape =
      velor::compute_new_shape({kNz, kNy, kNx}, {1.0f, 1.0f, 1.0f}, {0.75f, 0.75f, 0.75f});
  double best = 1e30;
  double checksum = 0.0;
  for (int r = 0; r < reps; ++r) {
    const auto t0 = std::chrono::steady_clock::now();
    velor::Volume out = velor::resample_cubic(in, shape[0], shape[1], shape[2]);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (s < best) best = s;
    checksum = 0.0;
    for (size_t i = 0; i < out.data.size(); i += 4099) checksum += out.data[i];
  }
  const long long peak = status_bytes("VmHWM");
  // Input, output and the larger of the two working arrays (the Y pass result).
  const double fb = sizeof(float);
  const double in_b = fb * kNz * kNy * kNx;
  const double out_b = fb * shape[0] * shape[1] * shape[2];
  const double mid_b = fb * kNz * shape[1] * shape[2];
  std::printf("shape %lld %lld %lld -> %lld %lld %lld\n", (long long)kNz, (long long)kNy,
              (long long)kNx, (long long)shape[0], (long long)shape[1], (long long)shape[2]);
  std::printf("seconds %.4f\n", best);
  std::printf("peak_mib %.1f\n", (peak - base) / 1048576.0);
  std::printf("bound_mib %.1f\n", (in_b + out_b + mid_b) / 1048576.0);
  std::printf("checksum %.6g\n", checksum);
  return 0;
}
