// Sliding window on stand-in engines: tiling, Gaussian blending, folds, workers, errors.
#include "app/sliding.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>

#include "app/velor_log.h"
#include "test_support.hpp"

namespace {

using test_support::capture_stderr;

using velor::Engine;
using velor::EngineTuning;
using velor::LogitTensor;
using velor::Volume;
using P3 = std::array<int64_t, 3>;

// Score of class c for an input voxel value v at position (z, y, x) inside the patch.
using ScoreFn = std::function<float(int64_t c, float v, int64_t z, int64_t y, int64_t x)>;

// What the stand-in engines saw.
struct Probe {
  // Engines constructed and not yet destroyed: the constructor raises it and the destructor lowers
  // it, so 0 after a run means every engine was released, even when the run threw.
  int live = 0;
  // Highest value `live` ever reached; 1 means no two engines for this probe existed at the same
  // time.
  int max_live = 0;
  std::vector<std::string> paths;
  std::vector<EngineTuning> tunings;
  std::vector<int> threads;
  std::vector<std::string> devices;
  std::vector<bool> verbose;
  // Counts every `run_tile` call, including the one that throws, over all engines that share this
  // probe, so tile numbers keep counting across folds.
  int64_t tiles = 0;
  int64_t fail_at_tile = -1;  // run_tile throws on this tile (counted over all folds)
};

// Engine whose scores come from a score function of class, input value and position inside the
// patch. Its constructor and destructor keep the probe's live count up to date.
class StandInEngine : public Engine {
 public:
  StandInEngine(Probe* probe, P3 patch, int64_t classes, ScoreFn fn)
      : probe_(probe), patch_(patch), classes_(classes), fn_(std::move(fn)) {
    // Pre-increment, then take the maximum: the first engine gives live 1 and max_live 1; a second
    // engine alive at the same time would push max_live to 2.
    probe_->max_live = std::max(probe_->max_live, ++probe_->live);
  }
  ~StandInEngine() override { --probe_->live; }

  void run_tile(const float* in, float* out) override {
    // Post-increment compares the count before this call, so `fail_at_tile = 0` throws on the very
    // first tile, before anything is written to `out`; the default of -1 never matches.
    if (probe_->tiles++ == probe_->fail_at_tile) throw std::runtime_error("tile failed");
    // Output is class-major: `out[c * n + i]`, where `i` walks x fastest, then y, then z, the same
    // order as the input. For a 4×4×4 patch n = 64, and class 1 of voxel 0 lands at `out[64]`.
    const int64_t n = patch_[0] * patch_[1] * patch_[2];
    for (int64_t c = 0; c < classes_; ++c)
      for (int64_t z = 0, i = 0; z < patch_[0]; ++z)
        for (int64_t y = 0; y < patch_[1]; ++y)
          for (int64_t x = 0; x < patch_[2]; ++x, ++i) out[c * n + i] = fn_(c, in[i], z, y, x);
  }
  int64_t num_classes() const override { return classes_; }

 protected:
  // Not owned: the Probe must outlive every engine built with it, because the destructor writes to
  // it.
  Probe* probe_;
  P3 patch_;
  int64_t classes_;
  ScoreFn fn_;
};

// Keeps the weighted sum itself, as a device-side accumulator would.
class AccumulatingEngine : public StandInEngine {
 public:
  // `accept` is what `gpu_accum_begin` returns; false makes the engine decline device-side
  // accumulation after being asked.
  AccumulatingEngine(Probe* probe, P3 patch, int64_t classes, ScoreFn fn, bool accept)
      : StandInEngine(probe, patch, classes, std::move(fn)), accept_(accept) {}
  bool gpu_accum_supported() const override { return true; }
  // Keeps the padded grid size and only a pointer to the Gaussian map, so the caller's map must
  // stay alive until the last `gpu_accum_tile`.
  bool gpu_accum_begin(const P3& padded, const float* gaussian) override {
    padded_ = padded;
    gauss_ = gaussian;
    return accept_;
  }
  void gpu_accum_tile(const float* in, int64_t z0, int64_t y0, int64_t x0) override {
    const int64_t n = patch_[0] * patch_[1] * patch_[2];
    const int64_t pn = padded_[0] * padded_[1] * padded_[2];
    // The sum buffer is sized on the first tile to classes × padded voxels, zero-filled, and then
    // kept across all tiles of this engine.
    if (sum_.empty()) sum_.assign(static_cast<size_t>(classes_ * pn), 0.0f);
    std::vector<float> out(static_cast<size_t>(classes_ * n));
    // Goes through `run_tile`, so tile counting and `fail_at_tile` behave the same on this path.
    run_tile(in, out.data());
    for (int64_t c = 0; c < classes_; ++c)
      for (int64_t z = 0, i = 0; z < patch_[0]; ++z)
        for (int64_t y = 0; y < patch_[1]; ++y)
          for (int64_t x = 0; x < patch_[2]; ++x, ++i) {
            const float w = out[c * n + i] * gauss_[i];
            // Tile-local (z, y, x) shifted by the tile start into the padded grid, inside class
            // plane `c * pn`. With padded 8×8×8, z0=4, z=1, y0=y=0, x0=4, x=3: (5·8+0)·8+7 = 327.
            sum_[c * pn + ((z0 + z) * padded_[1] + y0 + y) * padded_[2] + x0 + x] += w;
          }
  }
  // Adds the whole per-engine sum into the caller's buffer at once; `accum` needs at least classes
  // × padded voxels entries.
  void gpu_accum_finish(float* accum) override {
    for (size_t i = 0; i < sum_.size(); ++i) accum[i] += sum_[i];
  }

 private:
  bool accept_;
  P3 padded_{};
  const float* gauss_ = nullptr;
  std::vector<float> sum_;
};

// Keeps each tile's scores in its own memory, as an engine whose output the host reads in place.
class KeepingEngine : public StandInEngine {
 public:
  using StandInEngine::StandInEngine;
  // Returns a pointer into `kept_`, which stays valid until the next call resizes or refills it,
  // or the engine is destroyed.
  const float* run_tile_scores(const float* in) override {
    kept_.resize(static_cast<size_t>(classes_ * patch_[0] * patch_[1] * patch_[2]));
    run_tile(in, kept_.data());
    return kept_.data();
  }

 private:
  std::vector<float> kept_;
};

// plain builds StandInEngine, keeping builds KeepingEngine, and both accumulating and refusing
// build AccumulatingEngine, which accepts or declines accumulation respectively.
enum class Kind { plain, keeping, accumulating, refusing };

// Factory whose fold f engine scores with fns[f]; records what it was handed.
velor::EngineFactory stand_in_factory(Probe* probe, int64_t classes, std::vector<ScoreFn> fns,
                                      Kind kind = Kind::plain) {
  // Captures the probe pointer, class count, score functions and kind by value, so the factory
  // stays usable after `stand_in_factory` returns.
  return [=](const std::string& path, P3 patch, int threads, const std::string& device,
             const EngineTuning& tuning, bool verbose) -> std::unique_ptr<Engine> {
    // Number of engines built so far through this factory, which is the fold index as long as
    // folds are built in order.
    const size_t f = probe->paths.size();
    probe->paths.push_back(path);
    probe->tunings.push_back(tuning);
    probe->threads.push_back(threads);
    probe->devices.push_back(device);
    probe->verbose.push_back(verbose);
    // Clamped to the last function: with `{fn}` every fold uses `fn`; with `{fn, bad, fn}` fold 1
    // gets `bad`. Callers pass at least one function.
    const ScoreFn& fn = fns[std::min(f, fns.size() - 1)];
    if (kind == Kind::plain) return std::make_unique<StandInEngine>(probe, patch, classes, fn);
    if (kind == Kind::keeping) return std::make_unique<KeepingEngine>(probe, patch, classes, fn);
    return std::make_unique<AccumulatingEngine>(probe, patch, classes, fn,
                                                kind == Kind::accumulating);
  };
}

// Values are 1 + sin(0.37·i), within [0, 2] and different from voxel to voxel, so a shifted or
// swapped voxel changes the result; voxel 0 holds 1.
Volume ramp_volume(int64_t nz, int64_t ny, int64_t nx) {
  Volume v;
  v.nz = nz;
  v.ny = ny;
  v.nx = nx;
  v.data.resize(static_cast<size_t>(nz * ny * nx));
  for (size_t i = 0; i < v.data.size(); ++i) v.data[i] = 1.0f + std::sin(0.37f * i);
  return v;
}

// Names the folds `fold_0.mnn`, `fold_1.mnn`, and so on, and passes verbose false, device "cpu",
// an empty cache path and default tuning.
LogitTensor run(const velor::EngineFactory& factory, const Volume& vol, int folds, P3 patch,
                int64_t classes, int threads = 2, float step = 0.5f) {
  std::vector<std::string> paths;
  for (int f = 0; f < folds; ++f) paths.push_back("fold_" + std::to_string(f) + ".mnn");
  return velor::sliding_window(factory, "stand-in", vol, paths, patch, classes, threads, step,
                               false, "cpu", "", EngineTuning{});
}

// The search resumes one character after each hit, so overlapping hits count: "aa" occurs twice in
// "aaa".
size_t count(const std::string& s, const std::string& what) {
  size_t n = 0;
  for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + 1)) ++n;
  return n;
}

// ---- tiling ----

TEST(ComputeSteps, KnownOffsets) {
  struct Case {
    int64_t image, patch;
    float step;
    std::vector<int64_t> want;
  } cases[] = {
      {256, 256, 0.5f, {0}},
      {300, 256, 0.5f, {0, 44}},
      {600, 256, 0.5f, {0, 115, 229, 344}},
      {400, 192, 0.5f, {0, 69, 139, 208}},
      {10, 4, 1.0f, {0, 3, 6}},
      {5, 1, 1.0f, {0, 1, 2, 3, 4}},
      {3, 1, 0.5f, {0, 1, 1, 2, 2}},  // spacing below one voxel repeats a start
  };
  for (const Case& c : cases) {
    EXPECT_EQ(velor::compute_steps(c.image, c.patch, c.step), c.want)
        << c.image << " / " << c.patch << " step " << c.step;
  }
  // A patch longer than the image has no valid start, so this is rejected; callers pad the grid to
  // at least the patch first.
  EXPECT_THROW(velor::compute_steps(100, 128, 0.5f), std::runtime_error);
}

// Checks the shape of any tiling rather than fixed numbers: starts begin at 0, end flush at image
// − patch, never go back, and leave no gap.
TEST(ComputeSteps, TilesCoverEveryVoxel) {
  for (int64_t patch : {1, 2, 5, 16, 33}) {
    for (float step : {0.1f, 0.25f, 0.5f, 0.7f, 1.0f}) {
      for (int64_t image = patch; image < patch * 5 + 7; ++image) {
        const std::vector<int64_t> s = velor::compute_steps(image, patch, step);
        // The product is rounded to float before widening, so the bound is the float value of
        // patch·step, e.g. 33·0.7f.
        const double target = static_cast<double>(static_cast<float>(patch) * step);
        ASSERT_EQ(s.front(), 0);
        ASSERT_EQ(s.back(), image - patch) << image << "/" << patch << " step " << step;
        for (size_t i = 1; i < s.size(); ++i) {
          ASSERT_GE(s[i], s[i - 1]);
          ASSERT_LE(static_cast<double>(s[i] - s[i - 1]), target + 1.0)
              << image << "/" << patch << " step " << step;
          ASSERT_LE(s[i] - s[i - 1], patch);  // no gap between neighbouring tiles
        }
      }
    }
  }
}

// ---- Gaussian map ----

TEST(GaussianMap, PeaksAtTenAndFollowsTheGaussian) {
  // Includes an odd axis and an axis of length 1 to exercise the integer centre.
  for (const P3& p : {P3{8, 6, 5}, P3{1, 4, 7}, P3{16, 16, 16}}) {
    const std::vector<float> g = velor::gaussian_importance_map(p);
    ASSERT_EQ(g.size(), static_cast<size_t>(p[0] * p[1] * p[2]));
    // Integer halving puts the centre at 3 for 6, at 2 for 5 and at 0 for 1.
    const int64_t cz = p[0] / 2, cy = p[1] / 2, cx = p[2] / 2;
    EXPECT_EQ(g[(cz * p[1] + cy) * p[2] + cx], 10.0f);
    for (int64_t z = 0, i = 0; z < p[0]; ++z)
      for (int64_t y = 0; y < p[1]; ++y)
        for (int64_t x = 0; x < p[2]; ++x, ++i) {
          // Sigma is one eighth of the patch edge on each axis; for an edge of 8 sigma is 1, so
          // one voxel from the centre gives 10·exp(−0.5).
          const double dz = (z - cz) / (p[0] / 8.0), dy = (y - cy) / (p[1] / 8.0),
                       dx = (x - cx) / (p[2] / 8.0);
          const double want = 10.0 * std::exp(-0.5 * (dx * dx + dy * dy + dz * dz));
          ASSERT_GT(g[i], 0.0f);
          // Tolerance has an absolute part of 1e-5 and a part relative to the expected value.
          ASSERT_NEAR(g[i], want, 1e-6 * 10.0 + 1e-5 * want) << z << "," << y << "," << x;
        }
  }
}

// ---- accumulation workers ----

TEST(AccumulationRanges, SplitsClassesOverWorkers) {
  using R = std::vector<std::array<int64_t, 2>>;
  struct Case {
    int64_t classes;
    int threads;
    R want;
  } cases[] = {
      {18, 1, {{0, 18}}},
      {18, 4, {{0, 5}, {5, 10}, {10, 15}, {15, 18}}},
      {18, 16, {{0, 2}, {2, 4}, {4, 6}, {6, 8}, {8, 10}, {10, 12}, {12, 14}, {14, 16}, {16, 18}}},
      {5, 4, {{0, 2}, {2, 4}, {4, 5}}},  // the fourth range would be empty
      {3, 64, {{0, 1}, {1, 2}, {2, 3}}},
      {1, 8, {{0, 1}}},
      {18, 0, {{0, 18}}},  // the driver resolves "automatic"; below 1 is one worker
      {18, -3, {{0, 18}}},
  };
  // Each range holds ceil(classes / threads) classes, and empty ranges are dropped: 18 over 4
  // gives 5 per worker, with the last range holding 3; 5 over 4 gives 2 per range and only three
  // ranges.
  for (const Case& c : cases) {
    EXPECT_EQ(velor::accumulation_ranges(c.classes, c.threads), c.want)
        << c.classes << " classes, " << c.threads << " threads";
  }
}

// ---- blending ----

// The blend written out plainly on the zero-padded grid, folds after one another, then
// cut back to the volume: the sliding window must give exactly these bits.
std::vector<float> reference_blend(const Volume& vol, P3 patch, int64_t classes,
                                   const std::vector<ScoreFn>& fns) {
  const P3 n{vol.nz, vol.ny, vol.nx};
  P3 P, off;
  for (int a = 0; a < 3; ++a) {
    // Each padded axis is max(volume, patch), with the volume centred and any odd extra voxel at
    // the far end: 5 in 8 gives offset 1, with 2 padding voxels after.
    P[a] = std::max(n[a], patch[a]);
    off[a] = (P[a] - n[a]) / 2;
  }
  const int64_t pv = P[0] * P[1] * P[2];
  // `pad` starts at zero, so voxels outside the volume feed 0 to the score function.
  std::vector<float> pad(pv, 0.0f), acc(classes * pv, 0.0f), wsum(pv, 0.0f);
  for (int64_t z = 0; z < n[0]; ++z)
    for (int64_t y = 0; y < n[1]; ++y)
      for (int64_t x = 0; x < n[2]; ++x)
        pad[((z + off[0]) * P[1] + y + off[1]) * P[2] + x + off[2]] = vol.data[(z * n[1] + y) * n[2] + x];
  const std::vector<float> g = velor::gaussian_importance_map(patch);
  // Folds run one after another into the same `acc`; the order of float additions is fixed here so
  // that bit-exact comparison is meaningful.
  for (size_t f = 0; f < fns.size(); ++f)
    for (int64_t z0 : velor::compute_steps(P[0], patch[0], 0.5f))
      for (int64_t y0 : velor::compute_steps(P[1], patch[1], 0.5f))
        for (int64_t x0 : velor::compute_steps(P[2], patch[2], 0.5f))
          for (int64_t z = 0, i = 0; z < patch[0]; ++z)
            for (int64_t y = 0; y < patch[1]; ++y)
              for (int64_t x = 0; x < patch[2]; ++x, ++i) {
                const int64_t at = ((z0 + z) * P[1] + y0 + y) * P[2] + x0 + x;
                for (int64_t c = 0; c < classes; ++c) {
                  const float w = fns[f](c, pad[at], z, y, x) * g[i];
                  acc[c * pv + at] += w;
                }
                // Every fold uses the same tiles, so the weight sum is taken from fold 0 only and
                // is scaled by the fold count when dividing.
                if (f == 0) wsum[at] += g[i];
              }
  const int64_t vv = n[0] * n[1] * n[2];
  std::vector<float> out(classes * vv);
  for (int64_t c = 0; c < classes; ++c)
    for (int64_t z = 0; z < n[0]; ++z)
      for (int64_t y = 0; y < n[1]; ++y)
        for (int64_t x = 0; x < n[2]; ++x) {
          const int64_t at = ((z + off[0]) * P[1] + y + off[1]) * P[2] + x + off[2];
          // With two folds and a weight sum of 10 at a voxel, the summed scores are divided by 20.
          out[c * vv + (z * n[1] + y) * n[2] + x] =
              acc[c * pv + at] / (wsum[at] * static_cast<float>(fns.size()));
        }
  return out;
}

// Per-voxel scores: every tile agrees on a voxel, so the blend must give the
// score back, averaged over the folds.
float fold_score(int fold, int64_t c, float v) { return (c + 1) * v + c - 0.5f * fold; }

// Covers a volume equal to the patch, smaller on one axis, larger on every axis, and mixed, with
// one to three folds.
TEST(SlidingWindow, PointwiseScoresSurviveTilingPaddingAndFolds) {
  struct Case {
    const char* name;
    P3 vol, patch;
    int folds;
  } cases[] = {
      {"exactly one patch", {4, 6, 5}, {4, 6, 5}, 1},
      {"smaller on one axis", {4, 3, 5}, {4, 6, 5}, 2},
      {"larger on every axis", {9, 11, 13}, {4, 6, 5}, 3},
      {"smaller and larger", {2, 17, 3}, {4, 6, 8}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Volume vol = ramp_volume(c.vol[0], c.vol[1], c.vol[2]);
    std::vector<ScoreFn> fns;
    for (int f = 0; f < c.folds; ++f)
      fns.push_back([f](int64_t k, float v, int64_t, int64_t, int64_t) { return fold_score(f, k, v); });
    const int64_t classes = 3;
    LogitTensor one, many, kept;
    // The same run with one and with three accumulation workers; the engine counts are checked for
    // each.
    for (int threads : {1, 3}) {
      Probe probe;
      LogitTensor& out = threads == 1 ? one : many;
      out = run(stand_in_factory(&probe, classes, fns), vol, c.folds, c.patch, classes, threads);
      EXPECT_EQ(probe.max_live, 1);
      EXPECT_EQ(probe.live, 0);
      EXPECT_EQ(probe.paths.size(), static_cast<size_t>(c.folds));
    }
    Probe probe;
    kept = run(stand_in_factory(&probe, classes, fns, Kind::keeping), vol, c.folds, c.patch, classes);
    ASSERT_EQ(one.channels, classes);
    ASSERT_EQ(one.nz, c.vol[0]);
    ASSERT_EQ(one.ny, c.vol[1]);
    ASSERT_EQ(one.nx, c.vol[2]);
    const size_t n = vol.data.size();
    ASSERT_EQ(one.data.size(), classes * n);
    // Neither the worker split nor where the engine leaves its scores changes any bit.
    EXPECT_EQ(one.data, reference_blend(vol, c.patch, classes, fns));
    EXPECT_EQ(one.data, many.data);
    EXPECT_EQ(one.data, kept.data);
    // The score ignores position, so the Gaussian weights cancel, leaving the plain mean over
    // folds, checked within a relative tolerance.
    for (int64_t k = 0; k < classes; ++k)
      for (size_t i = 0; i < n; ++i) {
        double want = 0.0;
        for (int f = 0; f < c.folds; ++f) want += fold_score(f, k, vol.data[i]);
        want /= c.folds;
        ASSERT_NEAR(one.data[k * n + i], want, 1e-5 * (1.0 + std::fabs(want)))
            << "class " << k << " voxel " << i;
      }
  }
}

// Scores that depend on the position inside the patch: the result is the
// Gaussian-weighted mean over the tiles that cover each voxel.
TEST(SlidingWindow, OverlapsAreBlendedByGaussianWeights) {
  struct Case {
    int64_t nx, px;
    std::vector<int64_t> starts;  // tile starts along X in the padded grid
    int64_t offset;               // where the volume sits in the padded grid
  } cases[] = {
      {5, 8, {0}, 1},          // padded 5 -> 8, the odd voxel at the far end
      {10, 6, {0, 2, 4}, 0},   // step 0.5: spacing at most 3
      {13, 4, {0, 2, 4, 5, 7, 9}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.nx);
    // The patch matches the volume in Z and Y, so tiles differ only along X.
    const P3 patch{2, 3, c.px};
    const Volume vol = ramp_volume(2, 3, c.nx);
    Probe probe;
    // The score depends on the x position inside the patch, so overlapping tiles disagree and the
    // Gaussian weighting shows in the result.
    const ScoreFn fn = [](int64_t k, float, int64_t, int64_t, int64_t x) {
      return static_cast<float>(x + 10 * k);
    };
    const LogitTensor out = run(stand_in_factory(&probe, 2, {fn}), vol, 1, patch, 2);
    const std::vector<float> g = velor::gaussian_importance_map(patch);
    ASSERT_EQ(out.data.size(), 2 * vol.data.size());
    for (int64_t k = 0; k < 2; ++k)
      for (int64_t z = 0; z < 2; ++z)
        for (int64_t y = 0; y < 3; ++y)
          for (int64_t x = 0; x < c.nx; ++x) {
            // Position in the padded grid; the weight is read at the tile-local index `(z·3+y)·px
            // + (px−s)` of the map.
            const int64_t px = x + c.offset;
            double num = 0.0, den = 0.0;
            for (int64_t s : c.starts) {
              // Tiles that do not cover this voxel add nothing.
              if (px < s || px >= s + c.px) continue;
              const double w = g[(z * 3 + y) * c.px + (px - s)];
              num += w * ((px - s) + 10 * k);
              den += w;
            }
            ASSERT_NEAR(out.data[((k * 2 + z) * 3 + y) * c.nx + x], num / den, 1e-4)
                << k << "," << z << "," << y << "," << x;
          }
  }
}

TEST(SlidingWindow, EngineSideAccumulationMatchesHostPath) {
  const Volume vol = ramp_volume(7, 9, 6);
  const P3 patch{4, 4, 4};
  const std::vector<ScoreFn> fns = {
      [](int64_t k, float v, int64_t z, int64_t, int64_t x) { return k * v + z - x; },
      [](int64_t k, float v, int64_t, int64_t y, int64_t) { return v - k * y; }};
  Probe host, device, refused;
  const LogitTensor a = run(stand_in_factory(&host, 3, fns), vol, 2, patch, 3);
  const LogitTensor b = run(stand_in_factory(&device, 3, fns, Kind::accumulating), vol, 2, patch, 3);
  // The refusing engine's `gpu_accum_begin` returns false.
  const LogitTensor c = run(stand_in_factory(&refused, 3, fns, Kind::refusing), vol, 2, patch, 3);
  // The stand-in sums a fold before adding it, so only rounding may differ.
  ASSERT_EQ(a.data.size(), b.data.size());
  for (size_t i = 0; i < a.data.size(); ++i) ASSERT_NEAR(a.data[i], b.data[i], 1e-5) << i;
  EXPECT_EQ(a.data, c.data);  // a refused begin() runs the host path
}

// ---- engines and their options ----

TEST(SlidingWindow, HandsOptionsToOneEngineAtATime) {
  const Volume vol = ramp_volume(5, 5, 5);
  EngineTuning tuning;
  tuning.gpu_device = 3;
  tuning.mnn_fp16 = true;
  // An empty cache dir in the tuning falls back to the argument "/arg/trt"; a non-empty one is
  // kept.
  for (const char* preset : {"", "/preset/trt"}) {
    Probe probe;
    tuning.trt_cache_dir = preset;
    const ScoreFn fn = [](int64_t, float v, int64_t, int64_t, int64_t) { return v; };
    // Six threads, verbose on and device "gpu" must reach each engine unchanged.
    velor::sliding_window(stand_in_factory(&probe, 1, {fn}), "stand-in", vol, {"a.mnn", "b.mnn"},
                          {4, 4, 4}, 1, 6, 0.5f, true, "gpu", "/arg/trt", tuning);
    EXPECT_EQ(probe.paths, (std::vector<std::string>{"a.mnn", "b.mnn"}));
    EXPECT_EQ(probe.max_live, 1);
    ASSERT_EQ(probe.tunings.size(), 2u);
    for (size_t f = 0; f < 2; ++f) {
      EXPECT_EQ(probe.tunings[f].trt_cache_dir, *preset ? preset : "/arg/trt");
      EXPECT_EQ(probe.tunings[f].gpu_device, 3);
      EXPECT_TRUE(probe.tunings[f].mnn_fp16);
      EXPECT_EQ(probe.threads[f], 6);
      EXPECT_EQ(probe.devices[f], "gpu");
      EXPECT_TRUE(probe.verbose[f]);
    }
  }
}

TEST(SlidingWindow, RejectsBadArguments) {
  const Volume vol = ramp_volume(4, 4, 4);
  const ScoreFn fn = [](int64_t, float v, int64_t, int64_t, int64_t) { return v; };
  // NaN fails every range comparison; only the shared part of the message is matched, so NaN's
  // printed form is not pinned.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    std::vector<std::string> paths;
    P3 patch;
    float step;
    const char* message;
  } cases[] = {
      {{}, {4, 4, 4}, 0.5f, "no model paths provided"},
      {{"m"}, {0, 4, 4}, 0.5f, "patch size (Z,Y,X) (0,4,4) must be at least 1"},
      {{"m"}, {4, 4, -2}, 0.5f, "patch size (Z,Y,X) (4,4,-2)"},
      {{"m"}, {4, 4, 4}, 0.0f, "step 0 must lie in (0, 1]"},
      {{"m"}, {4, 4, 4}, -0.5f, "step -0.5 must lie"},
      {{"m"}, {4, 4, 4}, 1.5f, "step 1.5 must lie"},
      {{"m"}, {4, 4, 4}, nan, "must lie in (0, 1]"},
  };
  for (const Case& c : cases) {
    Probe probe;
    try {
      velor::sliding_window(stand_in_factory(&probe, 1, {fn}), "stand-in", vol, c.paths, c.patch,
                            1, 1, c.step, false, "cpu", "", EngineTuning{});
      ADD_FAILURE() << "no exception for " << c.message;
    } catch (const std::exception& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
    // All checks happen before any engine is built, so no factory call is recorded.
    EXPECT_TRUE(probe.paths.empty()) << "an engine was built for " << c.message;
  }
}

TEST(SlidingWindow, FailuresStopTheRunAndReleaseTheEngine) {
  const Volume vol = ramp_volume(4, 4, 4);
  const ScoreFn fn = [](int64_t, float v, int64_t, int64_t, int64_t) { return v; };
  {
    // Fold 1's network has 3 channels where 2 were asked for.
    Probe probe;
    // The first engine built reports 2 classes and every later one reports 3.
    int made = 0;
    velor::EngineFactory f = [&](const std::string& path, P3 patch, int, const std::string&,
                                 const EngineTuning&, bool) -> std::unique_ptr<Engine> {
      probe.paths.push_back(path);
      return std::make_unique<StandInEngine>(&probe, patch, made++ == 0 ? 2 : 3, fn);
    };
    try {
      velor::sliding_window(f, "stand-in", vol, {"a.mnn", "b.mnn", "c.mnn"}, {4, 4, 4}, 2, 1,
                            0.5f, false, "cpu", "", EngineTuning{});
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      // Fold 1's engine is built, then rejected; `c.mnn` is never built, and a live count of 0
      // shows the rejected engine was destroyed.
      EXPECT_STREQ(e.what(), "fold 1 (b.mnn) declares num_classes=3 but caller passed num_classes=2");
    }
    EXPECT_EQ(probe.live, 0);
    EXPECT_EQ(probe.paths.size(), 2u);
  }
  {
    Probe probe;
    // Throws on the first tile of fold 0.
    probe.fail_at_tile = 0;
    EXPECT_THROW(run(stand_in_factory(&probe, 1, {fn}), vol, 2, {4, 4, 4}, 1), std::runtime_error);
    EXPECT_EQ(probe.live, 0);
    EXPECT_EQ(probe.paths.size(), 1u);  // the second fold never starts
  }
  {
    // Fold 1 gives NaN for class 0 and -inf for class 1 on the x = 0 plane: 16 voxels, each
    // counted once; the third fold never starts.
    Probe probe;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // The 4×4×4 volume equals the patch, so there is one tile. Class 0 is NaN on all 16 voxels
    // where x = 0, and class 1 is −inf only where y = 0 as well, on 4 of those same voxels.
    const ScoreFn bad = [=](int64_t c, float v, int64_t, int64_t y, int64_t x) {
      if (x == 0 && c == 0) return nan;
      if (x == 0 && y == 0 && c == 1) return -inf;
      return v;
    };
    try {
      velor::sliding_window(stand_in_factory(&probe, 2, {fn, bad, fn}), "stand-in", vol,
                            {"a.mnn", "b.mnn", "c.mnn"}, {4, 4, 4}, 2, 1, 0.5f, false, "cpu", "",
                            EngineTuning{});
      ADD_FAILURE() << "no exception";
    } catch (const velor::NonFiniteScores& e) {
      // A dedicated NonFiniteScores type, caught before any broader handler.
      EXPECT_STREQ(e.what(), "fold 1 (b.mnn) gave non-finite class scores at 16 of 64 voxels");
    }
    EXPECT_EQ(probe.live, 0);
    EXPECT_EQ(probe.paths.size(), 2u);
  }
}

TEST(SlidingWindow, PhaseTimingAndProgressPerFold) {
  const Volume vol = ramp_volume(4, 4, 6);
  const ScoreFn fn = [](int64_t, float v, int64_t, int64_t, int64_t) { return v; };
  // Turned on so that progress is printed, and turned off at the end so that later tests print
  // nothing.
  velor::set_verbose(true);
  for (bool phase : {false, true}) {
    if (phase) {
      setenv("KORVEX_PHASE", "", 1);  // set but empty still counts
    } else {
      unsetenv("KORVEX_PHASE");
    }
    // Unset in both passes, so only KORVEX_PHASE varies between them.
    unsetenv("KORVEX_OP_PROFILE");
    Probe probe;
    const std::string err =
        capture_stderr([&] { run(stand_in_factory(&probe, 1, {fn}), vol, 2, {4, 4, 4}, 1); });
    EXPECT_NE(err.find("[infer]"), std::string::npos) << err;
    // X of 6 with patch 4 and step 0.5 gives starts {0, 2}, two tiles; the two paths give two
    // weights.
    EXPECT_NE(err.find("tiles 2  weights 2  backend stand-in"), std::string::npos) << err;
    // The halfway progress line appears once per fold.
    EXPECT_EQ(count(err, "[tile]     [##########----------] 1/2 (50%)"), 2u) << err;
    // Phase lines are printed once per fold, and only while KORVEX_PHASE is set.
    EXPECT_EQ(count(err, "make_engine (model load + session + resize)"), phase ? 2u : 0u) << err;
    EXPECT_EQ(count(err, "CPU/GPU split over 2 tiles"), phase ? 2u : 0u) << err;
  }
  unsetenv("KORVEX_PHASE");
  velor::set_verbose(false);
}

}  // namespace
