// Crop, z-score, new shapes and both resamplers against a double-precision reference.
#include "app/preprocess.h"

#include <gtest/gtest.h>
#include <omp.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include "test_support.hpp"

namespace {

using test_support::capture_stderr;

using velor::Volume;

// Builds a volume of the given shape whose data holds nz*ny*nx copies of `fill`; a zero-length
// axis gives empty data.
Volume make_volume(int64_t nz, int64_t ny, int64_t nx, float fill = 0.0f) {
  Volume v;
  v.nz = nz;
  v.ny = ny;
  v.nx = nx;
  v.data.assign(static_cast<size_t>(nz * ny * nx), fill);
  return v;
}

// Fills with values in [-1, 1) from a seeded generator, so each run sees the same volume, and the
// resampling tolerance below relies on this range.
Volume random_volume(int64_t nz, int64_t ny, int64_t nx, unsigned seed) {
  Volume v = make_volume(nz, ny, nx);
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  for (float& f : v.data) f = u(rng);
  return v;
}

// Row-major index with x fastest: in a 4x5x6 volume, voxel (2,3,4) is element (2*5+3)*6+4 = 82.
float& at(Volume& v, int64_t z, int64_t y, int64_t x) {
  return v.data[static_cast<size_t>((z * v.ny + y) * v.nx + x)];
}
float at(const Volume& v, int64_t z, int64_t y, int64_t x) {
  return v.data[static_cast<size_t>((z * v.ny + y) * v.nx + x)];
}

// ---- crop ----

TEST(Crop, BoxesOfNonZeroVoxels) {
  // NaN compares unequal to zero, so a crop that tests `v != 0` keeps it inside the box.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Voxel {
    int64_t z, y, x;
    float v;
  };
  // Each wanted range is half-open [lo, hi): the single voxel at (2,3,4) gives {2,3}, {3,4},
  // {4,5}, and -0.0 compares equal to zero, so it never widens the box.
  struct Case {
    const char* name;
    std::vector<Voxel> set;
    std::array<velor::Range, 3> want;
  } cases[] = {
      {"all zero keeps the whole grid", {}, {{{0, 4}, {0, 5}, {0, 6}}}},
      {"negative zero is background", {{1, 2, 3, -0.0f}}, {{{0, 4}, {0, 5}, {0, 6}}}},
      {"one voxel", {{2, 3, 4, 7.0f}}, {{{2, 3}, {3, 4}, {4, 5}}}},
      {"NaN counts as non-zero", {{0, 1, 5, nan}, {3, 4, 2, 1.0f}}, {{{0, 4}, {1, 5}, {2, 6}}}},
      {"corners", {{0, 0, 0, 1.0f}, {3, 4, 5, -2.0f}}, {{{0, 4}, {0, 5}, {0, 6}}}},
      {"inner box", {{1, 1, 2, 1.0f}, {2, 3, 4, 1.0f}, {1, 3, 1, -0.0f}}, {{{1, 3}, {1, 4}, {2, 5}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Volume v = make_volume(4, 5, 6);
    for (const Voxel& s : c.set) at(v, s.z, s.y, s.x) = s.v;
    const velor::CropResult r = velor::crop_to_nonzero(v);
    for (int a = 0; a < 3; ++a) {
      EXPECT_EQ(r.bbox[a].lo, c.want[a].lo) << "axis " << a;
      EXPECT_EQ(r.bbox[a].hi, c.want[a].hi) << "axis " << a;
    }
    // The cropped volume's shape must equal the box widths, and its data must be exactly that many
    // voxels.
    ASSERT_EQ(r.vol.nz, r.bbox[0].hi - r.bbox[0].lo);
    ASSERT_EQ(r.vol.ny, r.bbox[1].hi - r.bbox[1].lo);
    ASSERT_EQ(r.vol.nx, r.bbox[2].hi - r.bbox[2].lo);
    ASSERT_EQ(r.vol.data.size(), static_cast<size_t>(r.vol.nz * r.vol.ny * r.vol.nx));
    for (int64_t z = 0; z < r.vol.nz; ++z)
      for (int64_t y = 0; y < r.vol.ny; ++y)
        for (int64_t x = 0; x < r.vol.nx; ++x) {
          const float got = at(r.vol, z, y, x);
          const float want = at(v, z + r.bbox[0].lo, y + r.bbox[1].lo, x + r.bbox[2].lo);
          // NaN is unequal to itself, so EXPECT_EQ would fail on a correct copy; a NaN is matched
          // by testing both sides with isnan.
          if (std::isnan(want)) {
            EXPECT_TRUE(std::isnan(got));
          } else {
            EXPECT_EQ(got, want);
          }
        }
  }
}

// With no voxels there is nothing to bound: the box still spans every axis, and the y range stays
// [0, 3).
TEST(Crop, EmptyVolumeIsReturnedWhole) {
  const velor::CropResult r = velor::crop_to_nonzero(make_volume(0, 3, 2));
  EXPECT_EQ(r.vol.nz, 0);
  EXPECT_EQ(r.vol.ny, 3);
  EXPECT_EQ(r.bbox[1].hi, 3);
  EXPECT_TRUE(r.vol.data.empty());
}

// ---- z-score ----

TEST(ZScore, NormalisesToZeroMeanUnitDeviation) {
  // Mean 2.5 and deviations -1.5, -0.5, 0.5, 1.5 give (2.25+0.25+0.25+2.25)/4 = 1.25 as variance,
  // so the expected values divide by n, not n-1.
  Volume v = make_volume(1, 1, 4);
  v.data = {1.0f, 2.0f, 3.0f, 4.0f};
  velor::zscore_inplace(v);
  const float sd = std::sqrt(1.25f);
  const float want[] = {-1.5f / sd, -0.5f / sd, 0.5f / sd, 1.5f / sd};
  for (int i = 0; i < 4; ++i) EXPECT_FLOAT_EQ(v.data[i], want[i]);
}

// A constant volume has zero deviation; every voxel must come out exactly 0, not the NaN that 0/0
// would give.
TEST(ZScore, ConstantVolumeBecomesZero) {
  for (float c : {0.0f, 3.0f, -1234.5f}) {
    Volume v = make_volume(3, 4, 5, c);
    velor::zscore_inplace(v);
    for (float f : v.data) ASSERT_EQ(f, 0.0f) << "constant " << c;
  }
}

// NaN, -inf and inf make 3 non-finite voxels; once replaced by zero the result must match `clean`,
// and only the bad input may write a warning.
TEST(ZScore, NonFiniteVoxelsCountAsZeroAndAreReported) {
  const float inf = std::numeric_limits<float>::infinity();
  Volume bad = make_volume(1, 2, 3);
  bad.data = {1.0f, std::numeric_limits<float>::quiet_NaN(), 5.0f, -inf, 2.0f, inf};
  Volume clean = make_volume(1, 2, 3);
  clean.data = {1.0f, 0.0f, 5.0f, 0.0f, 2.0f, 0.0f};
  const std::string err = capture_stderr([&] { velor::zscore_inplace(bad); });
  velor::zscore_inplace(clean);
  EXPECT_EQ(bad.data, clean.data);
  EXPECT_NE(err.find("[warn]"), std::string::npos) << err;
  EXPECT_NE(err.find("3 non-finite"), std::string::npos) << err;

  Volume fine = make_volume(1, 1, 2);
  fine.data = {1.0f, 2.0f};
  EXPECT_EQ(capture_stderr([&] { velor::zscore_inplace(fine); }), "");
}

// Values at the float limit: the distances from the mean overflow a float, so the
// normalisation must stay finite by working in double.
TEST(ZScore, FloatLimitInputStaysFinite) {
  // With one voxel at -max and n-1 at +max, the mean is max(n-2)/n and the first voxel's deviation
  // is -2max(n-1)/n; the standard deviation 2max*sqrt(n-1)/n makes it -sqrt(n-1), about -64 for
  // 4096 voxels.
  const float big = std::numeric_limits<float>::max();
  for (int64_t n : {2, 8, 4096}) {
    Volume v = make_volume(1, 1, n, big);
    v.data[0] = -big;
    velor::zscore_inplace(v);
    double sum = 0.0, sumsq = 0.0;
    for (float f : v.data) {
      ASSERT_TRUE(std::isfinite(f)) << n << " voxels";
      sum += f;
      sumsq += static_cast<double>(f) * f;
    }
    // One voxel against n - 1 equal ones lies sqrt(n - 1) deviations below the mean.
    EXPECT_NEAR(v.data[0], -std::sqrt(static_cast<double>(n - 1)), 1e-3 * std::sqrt(n)) << n;
    // After normalising, the mean must be 0 and the mean square, the variance dividing by n, must
    // be 1.
    EXPECT_NEAR(sum / n, 0.0, 1e-4) << n;
    EXPECT_NEAR(sumsq / n, 1.0, 1e-4) << n;
  }
}

// ---- new shape ----

TEST(NewShape, RoundsHalfAwayFromZeroAndKeepsThinAxes) {
  // Each axis becomes round(shape*old/new), halves away from zero, never below 1 unless the axis
  // is 0: 100/0.75 = 133.3 gives 133, 2*0.75 = 1.5 gives 2, 256/0.75 gives 341 and 192/0.75 gives
  // 256.
  struct Case {
    std::array<int64_t, 3> shape;
    std::array<float, 3> old_sp, new_sp;
    std::array<int64_t, 3> want;
  } cases[] = {
      {{100, 3, 2}, {1.0f, 1.0f, 0.75f}, {0.75f, 0.75f, 1.0f}, {133, 4, 2}},
      {{256, 256, 192}, {1.0f, 1.0f, 1.0f}, {0.75f, 0.75f, 0.75f}, {341, 341, 256}},
      {{1, 2, 0}, {0.5f, 0.5f, 1.0f}, {2.0f, 2.0f, 1.0f}, {1, 1, 0}},  // 0.25 and 0.5 stay 1
      {{7, 7, 7}, {1.0f, 2.0f, 3.0f}, {1.0f, 1.0f, 1.0f}, {7, 14, 21}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(velor::compute_new_shape(c.shape, c.old_sp, c.new_sp), c.want);
  }
}

// Zero, negative zero, negative, NaN and infinite spacing must throw, in the old spacing and in
// the new.
TEST(NewShape, RejectsInvalidSpacing) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  for (float bad : {0.0f, -0.0f, -1.0f, nan, inf, -inf}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(velor::compute_new_shape({4, 4, 4}, {1.0f, bad, 1.0f}, {1.0f, 1.0f, 1.0f}),
                 std::invalid_argument);
    EXPECT_THROW(velor::compute_new_shape({4, 4, 4}, {1.0f, 1.0f, 1.0f}, {1.0f, 1.0f, bad}),
                 std::invalid_argument);
  }
  // 2^30 voxels at a ratio of 3e38/1e-30 is far beyond what int64 holds, so this shape must be
  // refused rather than wrap.
  EXPECT_THROW(velor::compute_new_shape({1 << 30, 1, 1}, {3e38f, 1.0f, 1.0f}, {1e-30f, 1, 1}),
               std::invalid_argument);
}

// ---- resampling ----

// Independent reference: the half-pixel-centre mapping and, per output voxel,
// the full 64-tap (or 8-tap) weighted sum in double precision.
double cubic_kernel(double x) {  // cubic convolution, a = -0.5
  // With a = -0.5 the kernel is 1 at 0 and 0 at distances 1 and 2, so a sample that lands on an
  // input voxel copies it exactly.
  const double a = -0.5;
  x = std::fabs(x);
  if (x <= 1.0) return (a + 2.0) * x * x * x - (a + 3.0) * x * x + 1.0;
  if (x < 2.0) return a * x * x * x - 5.0 * a * x * x + 8.0 * a * x - 4.0 * a;
  return 0.0;
}
// The tent kernel: weight 1 at distance 0 falling to 0 at distance 1.
double linear_kernel(double x) { return std::max(0.0, 1.0 - std::fabs(x)); }

// Only the first n entries are used: 4 for cubic, 2 for linear.
struct Taps {
  int64_t idx[4];
  double w[4];
  int n;
};

// Output voxel i maps to src = (i+0.5)*n/m - 0.5; upsampling 5 to 10, i=0 gives -0.25 and base -1.
// Indices are clamped to the edge, while weights use the unclamped distance, so the edge voxel is
// repeated outward.
Taps axis_taps(int64_t i, int64_t n, int64_t m, bool cubic) {
  const double src = (i + 0.5) * (static_cast<double>(n) / m) - 0.5;
  const int64_t base = static_cast<int64_t>(std::floor(src));
  Taps t{};
  t.n = cubic ? 4 : 2;
  for (int k = 0; k < t.n; ++k) {
    const int64_t s = base + (cubic ? k - 1 : k);
    t.idx[k] = std::min<int64_t>(std::max<int64_t>(s, 0), n - 1);
    t.w[k] = cubic ? cubic_kernel(src - s) : linear_kernel(src - s);
  }
  return t;
}

// The separable weight is the product of the three axis weights, summed over 64 (cubic) or 8
// (linear) taps in double.
double reference(const Volume& v, int64_t z, int64_t y, int64_t x, int64_t nz, int64_t ny,
                 int64_t nx, bool cubic) {
  const Taps tz = axis_taps(z, v.nz, nz, cubic), ty = axis_taps(y, v.ny, ny, cubic),
             tx = axis_taps(x, v.nx, nx, cubic);
  double s = 0.0;
  for (int a = 0; a < tz.n; ++a)
    for (int b = 0; b < ty.n; ++b)
      for (int c = 0; c < tx.n; ++c)
        s += tz.w[a] * ty.w[b] * tx.w[c] * at(v, tz.idx[a], ty.idx[b], tx.idx[c]);
  return s;
}

struct Resize {
  std::array<int64_t, 3> in, out;
};
// Ratios above, below and equal to 1, a size-1 axis, and different ratios per axis.
const Resize kResizes[] = {
    {{5, 6, 7}, {10, 12, 14}},  // upsample by 2: first sample at -0.25
    {{9, 8, 11}, {4, 5, 3}},    // downsample
    {{1, 6, 5}, {3, 4, 9}},     // axis of size 1
    {{4, 4, 4}, {4, 4, 4}},     // same size
    {{7, 3, 6}, {12, 8, 8}},    // mixed ratios
};

TEST(Resample, MatchesDoubleReference) {
  // Inputs lie in [-1, 1]; single-precision evaluation stays well inside this.
  const double tol = 2e-5;
  for (bool cubic : {true, false}) {
    for (const Resize& r : kResizes) {
      SCOPED_TRACE(::testing::Message() << (cubic ? "cubic " : "trilinear ") << r.in[0] << "x"
                                        << r.in[1] << "x" << r.in[2] << " -> " << r.out[0]
                                        << "x" << r.out[1] << "x" << r.out[2]);
      const Volume in = random_volume(r.in[0], r.in[1], r.in[2], 7u);
      const Volume out = cubic ? velor::resample_cubic(in, r.out[0], r.out[1], r.out[2])
                               : velor::resample_trilinear(in, r.out[0], r.out[1], r.out[2]);
      ASSERT_EQ(out.nz, r.out[0]);
      ASSERT_EQ(out.ny, r.out[1]);
      ASSERT_EQ(out.nx, r.out[2]);
      ASSERT_EQ(out.data.size(), static_cast<size_t>(r.out[0] * r.out[1] * r.out[2]));
      for (int64_t z = 0; z < out.nz; ++z)
        for (int64_t y = 0; y < out.ny; ++y)
          for (int64_t x = 0; x < out.nx; ++x)
            ASSERT_NEAR(at(out, z, y, x), reference(in, z, y, x, r.out[0], r.out[1], r.out[2], cubic),
                        tol)
                << "at " << z << "," << y << "," << x;
    }
  }
}

// At equal size each sample lands on an input voxel with weights 0 and 1, so the output must equal
// the input bit for bit, and the const input must still equal its copy.
TEST(Resample, SameSizeIsExactAndInputUntouched) {
  const Volume in = random_volume(6, 5, 4, 3u);
  const Volume copy = in;
  EXPECT_EQ(velor::resample_cubic(in, 6, 5, 4).data, in.data);
  EXPECT_EQ(velor::resample_trilinear(in, 6, 5, 4).data, in.data);
  EXPECT_EQ(in.data, copy.data);
}

// The cubic kernel's negative lobe for distances between 1 and 2 pushes samples next to the step
// below 0 and above 1.
TEST(Resample, CubicOvershootsAtSharpEdges) {
  Volume step = make_volume(1, 1, 4);
  step.data = {0.0f, 0.0f, 1.0f, 1.0f};
  const Volume out = velor::resample_cubic(step, 1, 1, 16);
  float lo = 0.0f, hi = 1.0f;
  for (float f : out.data) {
    lo = std::min(lo, f);
    hi = std::max(hi, f);
  }
  EXPECT_LT(lo, 0.0f);
  EXPECT_GT(hi, 1.0f);
}

// A zero output axis must give empty data; an empty input has no voxels to read, so each requested
// output voxel must be 0.
TEST(Resample, EmptyShapes) {
  const Volume in = random_volume(3, 3, 3, 1u);
  const Volume empty = make_volume(0, 4, 4);
  struct Case {
    const Volume* in;
    std::array<int64_t, 3> out;
  } cases[] = {
      {&in, {0, 5, 5}},     // nothing requested
      {&in, {5, 0, 5}},
      {&empty, {2, 3, 4}},  // nothing to read: zero-filled output
  };
  for (const Case& c : cases) {
    for (bool cubic : {true, false}) {
      const Volume out = cubic ? velor::resample_cubic(*c.in, c.out[0], c.out[1], c.out[2])
                               : velor::resample_trilinear(*c.in, c.out[0], c.out[1], c.out[2]);
      EXPECT_EQ(out.nz, c.out[0]);
      EXPECT_EQ(out.ny, c.out[1]);
      EXPECT_EQ(out.nx, c.out[2]);
      EXPECT_EQ(out.data.size(), static_cast<size_t>(c.out[0] * c.out[1] * c.out[2]));
      for (float f : out.data) EXPECT_EQ(f, 0.0f);
    }
  }
}

// The outputs are compared exactly, so the way the work is split across threads must not change
// the order of any sum.
TEST(Resample, ResultDoesNotDependOnThreadCount) {
  // Large enough that every pass crosses the serial threshold of 4096 lines.
  const Volume in = random_volume(24, 180, 30, 11u);
  // The thread count is saved and put back so later tests run with the setting they started with.
  const int saved = omp_get_max_threads();
  omp_set_num_threads(1);
  const Volume c1 = velor::resample_cubic(in, 40, 200, 37);
  const Volume t1 = velor::resample_trilinear(in, 40, 200, 37);
  // At least 3 threads, so the second run is parallel even when the default is 1 or 2.
  omp_set_num_threads(std::max(saved, 3));
  const Volume cn = velor::resample_cubic(in, 40, 200, 37);
  const Volume tn = velor::resample_trilinear(in, 40, 200, 37);
  omp_set_num_threads(saved);
  EXPECT_EQ(c1.data, cn.data);
  EXPECT_EQ(t1.data, tn.data);
}

}  // namespace
