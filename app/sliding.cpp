// Sliding-window inference: padding, tiling, Gaussian blending and fold averaging.
#include "app/sliding.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "app/velor_log.h"

namespace velor {
namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count() / 1e6;
}

bool timing_requested() {
  return std::getenv("KORVEX_PHASE") != nullptr || std::getenv("KORVEX_OP_PROFILE") != nullptr;
}

void check_arguments(std::array<int64_t, 3> patch, float step) {
  if (patch[0] < 1 || patch[1] < 1 || patch[2] < 1) {
    throw std::invalid_argument("patch size (Z,Y,X) (" + std::to_string(patch[0]) + "," +
                                std::to_string(patch[1]) + "," + std::to_string(patch[2]) +
                                ") must be at least 1 on every axis");
  }
  if (!(step > 0.0f && step <= 1.0f)) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "sliding-window step %g must lie in (0, 1]", step);
    throw std::invalid_argument(buf);
  }
}

// Sizes (Z, Y, X) of a grid or of a box within one.
struct Box {
  int64_t nz, ny, nx;
};
// Copies the box of sizes len from grid src (sizes s), starting at from, into
// grid dst (sizes d) at to, one block copy per row.
void copy_box(const float* src, Box s, std::array<int64_t, 3> from, float* dst, Box d,
              std::array<int64_t, 3> to, Box len) {
  const size_t row = static_cast<size_t>(len.nx) * sizeof(float);
  for (int64_t z = 0; z < len.nz; ++z) {
    for (int64_t y = 0; y < len.ny; ++y) {
      const float* a = src + ((from[0] + z) * s.ny + from[1] + y) * s.nx + from[2];
      float* b = dst + ((to[0] + z) * d.ny + to[1] + y) * d.nx + to[2];
      std::memcpy(b, a, row);
    }
  }
}

// accum[c][z0 + z][y0 + y][x0 + x] += out[c][z][y][x] * gauss[z][y][x] for the
// classes [c_lo, c_hi); product rounded to float, then added.
void accumulate_classes(float* accum, Box padded, const float* out, const float* gauss,
                        Box p, std::array<int64_t, 3> origin, int64_t c_lo, int64_t c_hi) {
  const size_t pvox = static_cast<size_t>(p.nz * p.ny * p.nx);
  const size_t gvox = static_cast<size_t>(padded.nz * padded.ny * padded.nx);
  for (int64_t c = c_lo; c < c_hi; ++c) {
    const float* o = out + c * pvox;
    float* a = accum + c * gvox;
    for (int64_t z = 0; z < p.nz; ++z) {
      for (int64_t y = 0; y < p.ny; ++y) {
        const size_t prow = static_cast<size_t>((z * p.ny + y) * p.nx);
        const float* orow = o + prow;
        const float* grow = gauss + prow;
        float* arow = a + ((origin[0] + z) * padded.ny + origin[1] + y) * padded.nx + origin[2];
        for (int64_t x = 0; x < p.nx; ++x) {
          const float w = orow[x] * grow[x];
          arow[x] += w;
        }
      }
    }
  }
}

}  // namespace

std::vector<int64_t> compute_steps(int64_t image, int64_t patch, float step) {
  if (image < patch) throw std::runtime_error("image smaller than patch (pad first)");
  const double target = static_cast<double>(static_cast<float>(patch) * step);
  if (!(target > 0.0)) {
    throw std::invalid_argument("tile spacing must be positive (patch " + std::to_string(patch) +
                                ", step " + std::to_string(step) + ")");
  }
  const int64_t k = static_cast<int64_t>(std::ceil(static_cast<double>(image - patch) / target));
  const int64_t count = k + 1;
  std::vector<int64_t> starts;
  if (count > 1) {
    const double e = static_cast<double>(image - patch) / static_cast<double>(k);
    starts.reserve(static_cast<size_t>(count));
    for (int64_t i = 0; i < count; ++i) starts.push_back(std::llround(static_cast<double>(i) * e));
  } else {
    starts.push_back(0);
  }
  return starts;
}

std::vector<float> gaussian_importance_map(std::array<int64_t, 3> patch) {
  const int64_t pz = patch[0], py = patch[1], px = patch[2];
  float c[3], s[3];
  for (int a = 0; a < 3; ++a) {
    c[a] = static_cast<float>(patch[a] / 2);
    s[a] = static_cast<float>(patch[a]) * 0.125f;
  }
  std::vector<float> g(static_cast<size_t>(pz * py * px), 0.0f);
  double largest = 0.0;
  size_t i = 0;
  for (int64_t z = 0; z < pz; ++z) {
    const float dz = (static_cast<float>(z) - c[0]) / s[0];
    for (int64_t y = 0; y < py; ++y) {
      const float dy = (static_cast<float>(y) - c[1]) / s[1];
      for (int64_t x = 0; x < px; ++x, ++i) {
        const float dx = (static_cast<float>(x) - c[2]) / s[2];
        const float q = dx * dx + dy * dy + dz * dz;
        const double v = std::exp(-0.5 * static_cast<double>(q));
        g[i] = static_cast<float>(v);
        if (v > largest) largest = v;
      }
    }
  }
  const double scale = largest > 0.0 ? 10.0 / largest : 1.0;
  float smallest = 0.0f;
  for (float& v : g) {
    v = static_cast<float>(static_cast<double>(v) * scale);
    if (v > 0.0f && (smallest == 0.0f || v < smallest)) smallest = v;
  }
  if (smallest == 0.0f) smallest = 1e-6f;
  // Far corners of a large patch underflow; a zero weight would leave voxels
  // covered only by such corners without any weight.
  for (float& v : g) {
    if (v == 0.0f) v = smallest;
  }
  return g;
}

std::vector<std::array<int64_t, 2>> accumulation_ranges(int64_t classes, int threads) {
  int m = threads >= 1 ? threads : static_cast<int>(std::thread::hardware_concurrency());
  m = std::min(m, static_cast<int>(classes));
  std::vector<std::array<int64_t, 2>> ranges;
  if (m <= 1) {
    ranges.push_back({0, classes});
    return ranges;
  }
  const int64_t chunk = (classes + m - 1) / m;
  ranges.push_back({0, std::min(classes, chunk)});
  for (int64_t i = 1; i < m; ++i) {
    const int64_t lo = std::min(classes, i * chunk), hi = std::min(classes, i * chunk + chunk);
    if (lo < hi) ranges.push_back({lo, hi});
  }
  return ranges;
}

LogitTensor sliding_window(const EngineFactory& factory, const char* backend, const Volume& vol,
                           const std::vector<std::string>& model_paths,
                           std::array<int64_t, 3> patch, int64_t num_classes, int threads,
                           float step, bool verbose, const std::string& device,
                           const std::string& trt_cache_dir, const EngineTuning& tuning) {
  if (model_paths.empty()) throw std::runtime_error("no model paths provided");
  check_arguments(patch, step);
  EngineTuning tune = tuning;
  if (tune.trt_cache_dir.empty()) tune.trt_cache_dir = trt_cache_dir;

  const int64_t n[3] = {vol.nz, vol.ny, vol.nx};
  int64_t P[3], off[3];
  bool padded = false;
  for (int a = 0; a < 3; ++a) {
    P[a] = std::max(n[a], patch[a]);
    off[a] = (P[a] - n[a]) / 2;
    padded = padded || P[a] != n[a];
  }
  const Box vbox{n[0], n[1], n[2]};
  const Box pad{P[0], P[1], P[2]};
  const Box pbox{patch[0], patch[1], patch[2]};
  const size_t pad_vox = static_cast<size_t>(P[0] * P[1] * P[2]);
  const size_t patch_vox = static_cast<size_t>(patch[0] * patch[1] * patch[2]);
  const int64_t C = num_classes;

  std::vector<float> input;
  if (!padded) {
    input = vol.data;
  } else {
    input.assign(pad_vox, 0.0f);
    copy_box(vol.data.data(), vbox, {0, 0, 0}, input.data(), pad, {off[0], off[1], off[2]}, vbox);
  }

  const std::vector<int64_t> sz = compute_steps(P[0], patch[0], step);
  const std::vector<int64_t> sy = compute_steps(P[1], patch[1], step);
  const std::vector<int64_t> sx = compute_steps(P[2], patch[2], step);
  const int64_t tiles = static_cast<int64_t>(sz.size() * sy.size() * sx.size());
  log_tag("infer",
          "image (Z,Y,X) (%ld,%ld,%ld)  patch (%ld,%ld,%ld)  step %.2f  tiles %ld  weights %zu  "
          "backend %s",
          static_cast<long>(P[0]), static_cast<long>(P[1]), static_cast<long>(P[2]),
          static_cast<long>(patch[0]), static_cast<long>(patch[1]), static_cast<long>(patch[2]),
          static_cast<double>(step), static_cast<long>(tiles), model_paths.size(), backend);

  const std::vector<float> gauss = gaussian_importance_map(patch);
  std::vector<float> accum(static_cast<size_t>(C) * pad_vox, 0.0f);
  std::vector<float> wsum(pad_vox, 0.0f);
  std::vector<float> tile_in(patch_vox, 0.0f);
  std::vector<float> tile_out(static_cast<size_t>(C) * patch_vox, 0.0f);
  const std::vector<std::array<int64_t, 2>> ranges = accumulation_ranges(C, threads);

  const size_t folds = model_paths.size();
  for (size_t f = 0; f < folds; ++f) {
    const std::string& path = model_paths[f];
    log_tag("weight", "%zu/%zu  %s", f + 1, folds, path.c_str());
    const Clock::time_point t_make = Clock::now();
    std::unique_ptr<Engine> engine = factory(path, patch, threads, device, tune, verbose);
    const bool timing = timing_requested();
    if (timing) {
      std::fprintf(stderr, "[sliding] fold %zu make_engine (model load + session + resize): %.1f ms\n",
                   f, ms_since(t_make));
    }
    if (engine->num_classes() != C) {
      throw std::runtime_error("fold " + std::to_string(f) + " (" + path + ") declares num_classes=" +
                               std::to_string(engine->num_classes()) +
                               " but caller passed num_classes=" + std::to_string(C));
    }
    bool on_engine = false;
    if (engine->gpu_accum_supported()) {
      on_engine = engine->gpu_accum_begin({P[0], P[1], P[2]}, gauss.data());
      if (timing) {
        std::fprintf(stderr, "[sliding] fold %zu GPU accumulation: %s\n", f,
                     on_engine ? "ON" : "begin() failed -> host path");
      }
    }

    double t_gather = 0.0, t_engine = 0.0, t_accum = 0.0;
    int64_t k = 0;
    for (int64_t z0 : sz) {
      for (int64_t y0 : sy) {
        for (int64_t x0 : sx) {
          const std::array<int64_t, 3> origin{z0, y0, x0};
          Clock::time_point t0 = Clock::now();
          copy_box(input.data(), pad, origin, tile_in.data(), pbox, {0, 0, 0}, pbox);
          if (timing) t_gather += ms_since(t0);

          t0 = Clock::now();
          if (on_engine) {
            engine->gpu_accum_tile(tile_in.data(), z0, y0, x0);
          } else {
            engine->run_tile(tile_in.data(), tile_out.data());
          }
          if (timing) t_engine += ms_since(t0);

          t0 = Clock::now();
          if (!on_engine) {
            std::vector<std::thread> workers;
            workers.reserve(ranges.size() - 1);
            for (size_t r = 1; r < ranges.size(); ++r) {
              workers.emplace_back(accumulate_classes, accum.data(), pad, tile_out.data(),
                                   gauss.data(), pbox, origin, ranges[r][0], ranges[r][1]);
            }
            accumulate_classes(accum.data(), pad, tile_out.data(), gauss.data(), pbox, origin,
                               ranges[0][0], ranges[0][1]);
            for (std::thread& w : workers) w.join();
          }
          if (f == 0) {
            for (int64_t z = 0; z < patch[0]; ++z) {
              for (int64_t y = 0; y < patch[1]; ++y) {
                const float* g = gauss.data() + (z * patch[1] + y) * patch[2];
                float* w = wsum.data() + ((z0 + z) * P[1] + y0 + y) * P[2] + x0;
                for (int64_t x = 0; x < patch[2]; ++x) w[x] += g[x];
              }
            }
          }
          if (timing) t_accum += ms_since(t0);
          ++k;
          log_progress("tile", k, tiles);
        }
      }
    }
    if (on_engine) {
      const Clock::time_point t0 = Clock::now();
      engine->gpu_accum_finish(accum.data());
      if (timing) t_engine += ms_since(t0);
    }
    if (timing) {
      const double per = k > 1 ? static_cast<double>(k) : 1.0;
      std::fprintf(stderr,
                   "\n[sliding] fold %zu CPU/GPU split over %lld tiles:\n"
                   "  patch gather (CPU)      : %8.1f ms  (%6.1f ms/tile)\n"
                   "  run_tile (GPU+xfer)     : %8.1f ms  (%6.1f ms/tile)\n"
                   "  gaussian accumulate(CPU): %8.1f ms  (%6.1f ms/tile)\n",
                   f, static_cast<long long>(k), t_gather, t_gather / per, t_engine,
                   t_engine / per, t_accum, t_accum / per);
    }
    engine.reset();
  }

  // Every padded voxel lies in a tile and the map has no zeros, so wsum > 0.
  const float nfolds = static_cast<float>(folds);
  for (int64_t c = 0; c < C; ++c) {
    float* a = accum.data() + static_cast<size_t>(c) * pad_vox;
    for (size_t i = 0; i < pad_vox; ++i) a[i] = a[i] / (wsum[i] * nfolds);
  }

  LogitTensor out;
  out.channels = C;
  out.nz = n[0];
  out.ny = n[1];
  out.nx = n[2];
  if (!padded) {
    out.data = std::move(accum);
    return out;
  }
  const size_t vvox = static_cast<size_t>(n[0] * n[1] * n[2]);
  out.data.assign(static_cast<size_t>(C) * vvox, 0.0f);
  for (int64_t c = 0; c < C; ++c) {
    copy_box(accum.data() + static_cast<size_t>(c) * pad_vox, pad, {off[0], off[1], off[2]},
             out.data.data() + static_cast<size_t>(c) * vvox, vbox, {0, 0, 0}, vbox);
  }
  return out;
}

}  // namespace velor
