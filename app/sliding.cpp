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
#include "io/huge_pages.h"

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

// The part of one tile that lies inside the volume: per axis its first voxel in
// the tile and in the volume, and its length.
struct Overlap {
  std::array<int64_t, 3> tile, vol;
  Box len;
};

// A tile at origin of the padded grid over a volume of sizes n placed at off in it.
Overlap overlap(std::array<int64_t, 3> origin, Box patch, Box n, const int64_t off[3]) {
  const int64_t p[3] = {patch.nz, patch.ny, patch.nx};
  const int64_t v[3] = {n.nz, n.ny, n.nx};
  int64_t len[3];
  Overlap o{};
  for (int a = 0; a < 3; ++a) {
    const int64_t lo = std::max(origin[a], off[a]);
    const int64_t hi = std::min(origin[a] + p[a], off[a] + v[a]);
    o.tile[a] = lo - origin[a];
    o.vol[a] = lo - off[a];
    len[a] = hi - lo;
  }
  o.len = Box{len[0], len[1], len[2]};
  return o;
}

// accum[c][v + i] += scores[c][t + i] * gauss[t + i] over the overlap o of one tile,
// for the classes [c_lo, c_hi); accum has the volume's sizes n, scores and gauss the
// patch's. The product is rounded to float, then added.
void accumulate_classes(float* accum, Box n, const float* scores, const float* gauss, Box p,
                        const Overlap& o, int64_t c_lo, int64_t c_hi) {
  const size_t pvox = static_cast<size_t>(p.nz * p.ny * p.nx);
  const size_t vvox = static_cast<size_t>(n.nz * n.ny * n.nx);
  for (int64_t c = c_lo; c < c_hi; ++c) {
    const float* s = scores + c * pvox;
    float* a = accum + c * vvox;
    for (int64_t z = 0; z < o.len.nz; ++z) {
      for (int64_t y = 0; y < o.len.ny; ++y) {
        const size_t prow =
            static_cast<size_t>(((o.tile[0] + z) * p.ny + o.tile[1] + y) * p.nx + o.tile[2]);
        const float* srow = s + prow;
        const float* grow = gauss + prow;
        float* arow = a + ((o.vol[0] + z) * n.ny + o.vol[1] + y) * n.nx + o.vol[2];
        for (int64_t x = 0; x < o.len.nx; ++x) {
          const float w = srow[x] * grow[x];
          arow[x] += w;
        }
      }
    }
  }
}

// wsum[v + i] += gauss[t + i] over the overlap o of one tile.
void accumulate_weights(float* wsum, Box n, const float* gauss, Box p, const Overlap& o) {
  for (int64_t z = 0; z < o.len.nz; ++z) {
    for (int64_t y = 0; y < o.len.ny; ++y) {
      const float* g = gauss + ((o.tile[0] + z) * p.ny + o.tile[1] + y) * p.nx + o.tile[2];
      float* w = wsum + ((o.vol[0] + z) * n.ny + o.vol[1] + y) * n.nx + o.vol[2];
      for (int64_t x = 0; x < o.len.nx; ++x) w[x] += g[x];
    }
  }
}

}  // namespace

void check_fold_classes(size_t fold, const std::string& model_path, int64_t classes,
                        int64_t expected) {
  if (classes == expected) return;
  throw std::runtime_error("fold " + std::to_string(fold) + " (" + model_path +
                           ") declares num_classes=" + std::to_string(classes) +
                           " but caller passed num_classes=" + std::to_string(expected));
}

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
  std::vector<float> g = zero_floats(static_cast<size_t>(pz * py * px));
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
  int m = std::max(threads, 1);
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

int64_t non_finite_voxels(const LogitTensor& t) {
  const size_t vvox = static_cast<size_t>(t.nz * t.ny * t.nx);
  const size_t total = static_cast<size_t>(t.channels) * vvox;
  const float* a = t.data.data();
  // One vectorised pass over the bits, spread over the OpenMP team: a float is
  // finite exactly when its magnitude bits lie below those of infinity.
  uint32_t top = 0;
#pragma omp parallel for simd reduction(max : top) schedule(static)
  for (size_t i = 0; i < total; ++i) {
    uint32_t bits;
    std::memcpy(&bits, a + i, sizeof bits);
    top = std::max(top, bits & 0x7fffffffu);
  }
  if (top < 0x7f800000u) return 0;
  std::vector<uint8_t> bad(vvox, 0);
  for (size_t c = 0; c < static_cast<size_t>(t.channels); ++c) {
    for (size_t i = 0; i < vvox; ++i) bad[i] |= !std::isfinite(a[c * vvox + i]);
  }
  return static_cast<int64_t>(std::count(bad.begin(), bad.end(), uint8_t{1}));
}

namespace {

// What every fold of one sliding_window call shares.
struct Window {
  Box n{}, pbox{}, pad{};
  int64_t off[3] = {0, 0, 0};  // where the volume lies in the padded grid
  bool padded = false;
  std::vector<int64_t> sz, sy, sx;  // tile starts in the padded grid
  int64_t tiles = 0;
  std::vector<float> gauss;
  std::vector<std::array<int64_t, 2>> ranges;  // classes per accumulation worker
};

// Per-fold totals of the timing lines, in milliseconds.
struct FoldTimes {
  double gather = 0.0, engine = 0.0, accum = 0.0;
  int64_t tiles = 0;
};

void print_fold_times(size_t fold, const FoldTimes& t) {
  const double per = t.tiles > 1 ? static_cast<double>(t.tiles) : 1.0;
  std::fprintf(stderr,
               "\n[sliding] fold %zu CPU/GPU split over %lld tiles:\n"
               "  patch gather (CPU)      : %8.1f ms  (%6.1f ms/tile)\n"
               "  run_tile (GPU+xfer)     : %8.1f ms  (%6.1f ms/tile)\n"
               "  gaussian accumulate(CPU): %8.1f ms  (%6.1f ms/tile)\n",
               fold, static_cast<long long>(t.tiles), t.gather, t.gather / per, t.engine,
               t.engine / per, t.accum, t.accum / per);
}

// Hands an engine's accumulation buffer the padded layout it is defined on: the
// volume's sums so far, placed in a zero padded grid, and takes the result back.
void finish_on_engine(Engine& engine, const Window& w, LogitTensor& out) {
  if (!w.padded) {
    engine.gpu_accum_finish(out.data.data());
    return;
  }
  const size_t pad_vox = static_cast<size_t>(w.pad.nz * w.pad.ny * w.pad.nx);
  const size_t vvox = static_cast<size_t>(w.n.nz * w.n.ny * w.n.nx);
  std::vector<float> full = zero_floats(static_cast<size_t>(out.channels) * pad_vox);
  const std::array<int64_t, 3> at{w.off[0], w.off[1], w.off[2]};
  for (int64_t c = 0; c < out.channels; ++c)
    copy_box(out.data.data() + c * vvox, w.n, {0, 0, 0}, full.data() + c * pad_vox, w.pad, at, w.n);
  engine.gpu_accum_finish(full.data());
  for (int64_t c = 0; c < out.channels; ++c)
    copy_box(full.data() + c * pad_vox, w.pad, at, out.data.data() + c * vvox, w.n, {0, 0, 0}, w.n);
}

// Runs every tile of one fold through the engine and adds its weighted scores to
// out (the weights to wsum in the first fold). tile_in keeps the padding zeros
// between tiles; tile_out is sized only for an engine that keeps no scores itself.
void run_fold(Engine& engine, bool on_engine, const Window& w, const Volume& vol, bool first_fold,
              bool timing, LogitTensor& out, std::vector<float>& wsum, std::vector<float>& tile_in,
              std::vector<float>& tile_out, FoldTimes& t) {
  for (int64_t z0 : w.sz) {
    for (int64_t y0 : w.sy) {
      for (int64_t x0 : w.sx) {
        const Overlap o = overlap({z0, y0, x0}, w.pbox, w.n, w.off);
        Clock::time_point t0 = Clock::now();
        copy_box(vol.data.data(), w.n, o.vol, tile_in.data(), w.pbox, o.tile, o.len);
        if (timing) t.gather += ms_since(t0);

        t0 = Clock::now();
        const float* scores = nullptr;
        if (on_engine) {
          engine.gpu_accum_tile(tile_in.data(), z0, y0, x0);
        } else if (!(scores = engine.run_tile_scores(tile_in.data()))) {
          if (tile_out.empty()) tile_out = zero_floats(out.channels * tile_in.size());
          engine.run_tile(tile_in.data(), tile_out.data());
          scores = tile_out.data();
        }
        if (timing) t.engine += ms_since(t0);

        t0 = Clock::now();
        if (!on_engine) {
          std::vector<std::thread> workers;
          try {
            workers.reserve(w.ranges.size() - 1);
            for (size_t r = 1; r < w.ranges.size(); ++r) {
              workers.emplace_back(accumulate_classes, out.data.data(), w.n, scores,
                                   w.gauss.data(), w.pbox, o, w.ranges[r][0], w.ranges[r][1]);
            }
          } catch (...) {
            // A worker that cannot be started ends the run once the started ones are done.
            for (std::thread& th : workers) th.join();
            throw;
          }
          accumulate_classes(out.data.data(), w.n, scores, w.gauss.data(), w.pbox, o,
                             w.ranges[0][0], w.ranges[0][1]);
          for (std::thread& th : workers) th.join();
        }
        if (first_fold) accumulate_weights(wsum.data(), w.n, w.gauss.data(), w.pbox, o);
        if (timing) t.accum += ms_since(t0);
        ++t.tiles;
        log_progress("tile", t.tiles, w.tiles);
      }
    }
  }
}

// The padded grid, the tile starts and the class split of one call.
Window make_window(const Volume& vol, std::array<int64_t, 3> patch, float step, int64_t classes,
                   int threads) {
  Window w;
  w.n = Box{vol.nz, vol.ny, vol.nx};
  w.pbox = Box{patch[0], patch[1], patch[2]};
  const int64_t n[3] = {vol.nz, vol.ny, vol.nx};
  int64_t P[3];
  for (int a = 0; a < 3; ++a) {
    P[a] = std::max(n[a], patch[a]);
    w.off[a] = (P[a] - n[a]) / 2;
    w.padded = w.padded || P[a] != n[a];
  }
  w.pad = Box{P[0], P[1], P[2]};
  w.sz = compute_steps(P[0], patch[0], step);
  w.sy = compute_steps(P[1], patch[1], step);
  w.sx = compute_steps(P[2], patch[2], step);
  w.tiles = static_cast<int64_t>(w.sz.size() * w.sy.size() * w.sx.size());
  w.ranges = accumulation_ranges(classes, threads);
  return w;
}

}  // namespace

LogitTensor sliding_window(const EngineFactory& factory, const char* backend, const Volume& vol,
                           const std::vector<std::string>& model_paths,
                           std::array<int64_t, 3> patch, int64_t num_classes, int threads,
                           float step, bool verbose, const std::string& device,
                           const std::string& trt_cache_dir, const EngineTuning& tuning) {
  if (model_paths.empty()) throw std::runtime_error("no model paths provided");
  check_arguments(patch, step);
  EngineTuning tune = tuning;
  if (tune.trt_cache_dir.empty()) tune.trt_cache_dir = trt_cache_dir;
  const int64_t C = num_classes;
  Window w = make_window(vol, patch, step, C, threads);
  log_tag("infer",
          "image (Z,Y,X) (%ld,%ld,%ld)  patch (%ld,%ld,%ld)  step %.2f  tiles %ld  weights %zu  "
          "backend %s",
          static_cast<long>(w.pad.nz), static_cast<long>(w.pad.ny), static_cast<long>(w.pad.nx),
          static_cast<long>(patch[0]), static_cast<long>(patch[1]), static_cast<long>(patch[2]),
          static_cast<double>(step), static_cast<long>(w.tiles), model_paths.size(), backend);
  w.gauss = gaussian_importance_map(patch);

  // The scores accumulate straight into the result, on the volume's own grid: the
  // padding around a small volume is never stored.
  const size_t vvox = static_cast<size_t>(vol.nz * vol.ny * vol.nx);
  LogitTensor out;
  out.channels = C;
  out.nz = vol.nz;
  out.ny = vol.ny;
  out.nx = vol.nx;
  out.data = zero_floats(static_cast<size_t>(C) * vvox);
  std::vector<float> wsum = zero_floats(vvox);
  std::vector<float> tile_in = zero_floats(static_cast<size_t>(patch[0] * patch[1] * patch[2]));
  std::vector<float> tile_out;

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
    check_fold_classes(f, path, engine->num_classes(), C);
    bool on_engine = false;
    if (engine->gpu_accum_supported()) {
      on_engine = engine->gpu_accum_begin({w.pad.nz, w.pad.ny, w.pad.nx}, w.gauss.data());
      if (timing) {
        std::fprintf(stderr, "[sliding] fold %zu GPU accumulation: %s\n", f,
                     on_engine ? "ON" : "begin() failed -> host path");
      }
    }
    FoldTimes t;
    run_fold(*engine, on_engine, w, vol, f == 0, timing, out, wsum, tile_in, tile_out, t);
    if (on_engine) {
      const Clock::time_point t0 = Clock::now();
      finish_on_engine(*engine, w, out);
      if (timing) t.engine += ms_since(t0);
    }
    if (timing) print_fold_times(f, t);
    engine.reset();
    // The earlier folds were finite, so whatever is not comes from this one.
    if (const int64_t bad = non_finite_voxels(out)) {
      throw NonFiniteScores("fold " + std::to_string(f) + " (" + path +
                            ") gave non-finite class scores at " + std::to_string(bad) + " of " +
                            std::to_string(vvox) + " voxels");
    }
  }

  // Every voxel lies in a tile and the map has no zeros, so wsum > 0.
  const float nfolds = static_cast<float>(folds);
  for (int64_t c = 0; c < C; ++c) {
    float* a = out.data.data() + static_cast<size_t>(c) * vvox;
    for (size_t i = 0; i < vvox; ++i) a[i] = a[i] / (wsum[i] * nfolds);
  }
  return out;
}

}  // namespace velor
