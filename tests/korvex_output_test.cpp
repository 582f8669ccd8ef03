// Post-processing kernels and output assembly on small class-score tensors.
#include "app/korvex_output.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <memory>
#include <numeric>
#include <stdexcept>
#include <vector>

#include "app/sliding.h"
#include "app/velor_log.h"
#include "tests/test_support.hpp"

namespace {

using velor::ClassSet;
using velor::LogitTensor;
using velor::NiftiImage;
using velor::OutputSpec;
using velor::Range;

// Scores of one voxel per row, laid out [c][voxel] for the kernels.
std::vector<float> channel_major(const std::vector<std::vector<float>>& voxels) {
  // Needs at least one row, and every row must hold as many scores as the first, since c is read
  // from row 0 only.
  const size_t n = voxels.size(), c = voxels[0].size();
  // Class k of voxel i lands at k * n + i; with 2 voxels of 3 classes, voxel 1's class 2 goes to
  // index 5.
  std::vector<float> out(n * c);
  for (size_t i = 0; i < n; ++i)
    for (size_t k = 0; k < c; ++k) out[k * n + i] = voxels[i][k];
  return out;
}

// Every case is one voxel of x.size() classes, and the kernel receives 1 / t, so a temperature of
// 2 on {2, 4, 6} gives the same exponents as {1, 2, 3} and so the same wants.
TEST(KorvexSoftmax, TemperatureAndEdgeCases) {
  struct Case {
    const char* name;
    std::vector<float> x;
    float t;
    std::vector<float> want;
  };
  // The wants are worked in double, as e^0, e^1 and e^2 over their sum, and only then cast to
  // float.
  const double e1 = std::exp(1.0), e2 = std::exp(2.0);
  const std::vector<Case> cases = {
      {"plain", {1, 2, 3}, 1.0f, {float(1 / (1 + e1 + e2)), float(e1 / (1 + e1 + e2)), float(e2 / (1 + e1 + e2))}},
      {"temperature halves the differences", {2, 4, 6}, 2.0f,
       {float(1 / (1 + e1 + e2)), float(e1 / (1 + e1 + e2)), float(e2 / (1 + e1 + e2))}},
      {"one class", {-7}, 1.0f, {1}},
      {"huge scores with a small temperature", {1e37f, 0.0f}, 0.01f, {1, 0}},
      {"equal scores", {5, 5, 5, 5}, 0.5f, {0.25f, 0.25f, 0.25f, 0.25f}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<float> x = c.x;
    // The call overwrites x with probabilities in place; the last argument leaves the 18-to-6
    // merge off.
    velor::softmax_kernel(x.data(), 1, static_cast<int64_t>(x.size()), 1.0f / c.t, false);
    // Absolute tolerance of 1e-6 per class; in the huge case 1e37 times the inverse temperature
    // 100 lies beyond float range, yet {1, 0} is still expected.
    for (size_t k = 0; k < x.size(); ++k) EXPECT_NEAR(x[k], c.want[k], 1e-6f) << k;
  }
}

// Eighteen voxels of eighteen classes, each at 0 for its own class and -1e30 for all others, so
// before the merge its softmax is 1 on that class and 0 elsewhere.
TEST(KorvexSoftmax, SpmMergeFollowsTheTable) {
  // One voxel per class, each certain of its class.
  std::vector<std::vector<float>> voxels(18, std::vector<float>(18, -1e30f));
  for (int c = 0; c < 18; ++c) voxels[c][c] = 0.0f;
  std::vector<float> x = channel_major(voxels);
  // With the merge on, the first six channel planes of x hold the merged bins, read at k * 18 + v
  // below.
  velor::softmax_kernel(x.data(), 18, 18, 1.0f, true);
  for (int v = 0; v < 18; ++v)
    for (int k = 0; k < 6; ++k)
      EXPECT_EQ(x[k * 18 + v], k == velor::VELOR18_TO_SPM6[v] ? 1.0f : 0.0f) << v << " " << k;

  // Classes beyond the table keep their probabilities and stay out of the sums.
  std::vector<float> wide(20, 0.0f);
  // Twenty equal scores give 1/20 each; the 18 table classes feed the six bins, whose total is
  // 18/20, while class 19 keeps its own 1/20.
  velor::softmax_kernel(wide.data(), 1, 20, 1.0f, true);
  float sum = 0;
  for (int k = 0; k < 6; ++k) sum += wide[k];
  EXPECT_NEAR(sum, 18.0f / 20.0f, 1e-6f);
  EXPECT_NEAR(wide[19], 1.0f / 20.0f, 1e-7f);
}

TEST(KorvexLabels, ArgmaxAndSpmBins) {
  // Every class starts at -1e30 so that only the classes a case sets can win.
  const float lo = -1e30f;
  std::vector<float> base(18, lo);
  // Copies the base row and overwrites the listed classes; {{4, 2.0f}, {9, 3.0f}} leaves sixteen
  // classes at -1e30.
  auto with = [&](std::initializer_list<std::pair<int, float>> set) {
    std::vector<float> v = base;
    for (auto [c, s] : set) v[c] = s;
    return v;
  };
  struct Case {
    const char* name;
    std::vector<float> scores;
    bool spm;
    uint8_t want;
  };
  const std::vector<Case> cases = {
      {"greatest wins", with({{4, 2.0f}, {9, 3.0f}}), false, 9},
      {"tie goes to the lower class", with({{12, 3.0f}, {3, 3.0f}}), false, 3},
      {"all equal gives 0", std::vector<float>(18, 1.0f), false, 0},
      {"spm bin of the best class", with({{13, 1.0f}}), true, 3},
      {"spm bins sum their classes", with({{2, 1.0f}, {1, 0.9f}, {5, 0.9f}}), true, 0},
      {"spm tie goes to the lower channel", with({{14, 1.0f}, {3, 1.0f}}), true, 2},
      {"spm background is air", with({{0, 1.0f}}), true, 5},
  };
  for (const auto& c : cases) {
    // Starting at 99, a label the kernel never writes shows up as a mismatch rather than a lucky
    // 0.
    uint8_t label = 99;
    // One voxel of 18 classes; spm asks for the six-bin label instead of the plain argmax, and in
    // the bin cases a bin's classes together can outweigh a single best class.
    velor::label_kernel(c.scores.data(), 1, 18, c.spm, &label);
    EXPECT_EQ(label, c.want) << c.name;
  }
  // A single class: the plain path labels it 0, and with the merge its class 0 falls in bin 5, as
  // in the background case above.
  const float one = 3.0f;
  uint8_t label = 99;
  velor::label_kernel(&one, 1, 1, false, &label);
  EXPECT_EQ(label, 0);
  velor::label_kernel(&one, 1, 1, true, &label);
  EXPECT_EQ(label, 5);
}

// A 4 x 5 x 6 canonical image of 1.5 mm voxels whose head box is z 1..3, y 1..4, x 2..5.
struct Fixture {
  NiftiImage image;
  // The box ranges are half-open [lo, hi) in z, y, x, so the crop is 2 x 3 x 3 = 18 of the image's
  // 120 voxels.
  std::array<Range, 3> bbox{{{1, 3}, {1, 4}, {2, 5}}};
  Fixture() {
    image.vol.nz = 4;
    image.vol.ny = 5;
    image.vol.nx = 6;
    image.spacing = {1.5f, 1.5f, 1.5f};
    // Row-major 4 x 4 affine with 1.5 mm on the diagonal and the origin at (10, 20, 30); the
    // upsample test derives its own affine from it.
    image.canonical_affine = {1.5f, 0, 0, 10, 0, 1.5f, 0, 20, 0, 0, 1.5f, 30, 0, 0, 0, 1};
    image.affine = image.canonical_affine;
  }
  // C channels of the given sizes; class (x + y + z) % C scores highest at each voxel.
  static LogitTensor scores(int64_t c, int64_t nz, int64_t ny, int64_t nx) {
    LogitTensor t;
    t.channels = c;
    t.nz = nz;
    t.ny = ny;
    t.nx = nx;
    t.data.assign(static_cast<size_t>(c * nz * ny * nx), 0.0f);
    // Channel-major [c][z][y][x], all 0 but one 4.0 per voxel; at (z, y, x) = (0, 0, 1) with c = 3
    // the 4.0 is in channel 1, at index nz * ny * nx + 1.
    for (int64_t z = 0; z < nz; ++z)
      for (int64_t y = 0; y < ny; ++y)
        for (int64_t x = 0; x < nx; ++x)
          t.data[(((x + y + z) % c) * nz + z) * ny * nx + y * nx + x] = 4.0f;
    return t;
  }
};

TEST(KorvexAssembly, DefaultPathPastesIntoTheLoadedGrid) {
  Fixture f;
  OutputSpec spec;
  // Without tpm only labels come back; classes and channels agree because no merge is asked for.
  spec.classes = spec.channels = 3;
  // Scores already on the crop grid, so the back-resampling keeps them as they are.
  auto out = velor::assemble_output(f.image, f.bbox, Fixture::scores(3, 2, 3, 3), spec);
  // The default path never sets upsampled.
  EXPECT_FALSE(out.upsampled);
  ASSERT_EQ(out.labels.size(), 4u * 5 * 6);
  for (int64_t z = 0; z < 4; ++z)
    for (int64_t y = 0; y < 5; ++y)
      for (int64_t x = 0; x < 6; ++x) {
        const bool inside = z >= 1 && z < 3 && y >= 1 && y < 4 && x >= 2 && x < 5;
        // Inside the box the label is the class scored 4.0, counted from the box corner (1, 1, 2);
        // outside it is background 0. At (2, 3, 4) that is (1 + 2 + 2) % 3 = 2.
        const int want = inside ? ((z - 1) + (y - 1) + (x - 2)) % 3 : 0;
        EXPECT_EQ(out.labels[(z * 5 + y) * 6 + x], want) << z << y << x;
      }

  spec.tpm = true;
  spec.temperature = 1.5f;
  // The same scores again, now asking for probabilities at temperature 1.5.
  out = velor::assemble_output(f.image, f.bbox, Fixture::scores(3, 2, 3, 3), spec);
  ASSERT_EQ(out.probs.size(), 3u * 120);
  // Inside, the winner has exp(4 / 1.5) against exp(0) for each of the two others: about 14.39 /
  // 16.39 = 0.878 for it and 1 / 16.39 = 0.061 for each of the rest.
  const double hi = std::exp(4.0 / 1.5), p_hi = hi / (hi + 2);
  for (int64_t v = 0; v < 120; ++v) {
    // Decodes the flat index over the 4 x 5 x 6 image; v = 37 gives z 1, y 1, x 1.
    const int64_t z = v / 30, y = v / 6 % 5, x = v % 6;
    const bool inside = z >= 1 && z < 3 && y >= 1 && y < 4 && x >= 2 && x < 5;
    const int best = inside ? ((z - 1) + (y - 1) + (x - 2)) % 3 : 0;
    for (int k = 0; k < 3; ++k) {
      // Outside the box class 0 is certain, with probability 1, and the others have 0.
      const double want = inside ? (k == best ? p_hi : 1 / (hi + 2)) : (k == 0 ? 1.0 : 0.0);
      EXPECT_NEAR(out.probs[k * 120 + v], want, 1e-6) << v << " " << k;
    }
  }
}

TEST(KorvexAssembly, DefaultPathResamplesBackToTheCrop) {
  Fixture f;
  OutputSpec spec;
  spec.classes = spec.channels = 2;
  // Channel 1 wins everywhere on a grid twice the crop size.
  LogitTensor t;
  t.channels = 2;
  t.nz = 4;
  t.ny = 6;
  t.nx = 6;
  // 144 voxels per channel on the 4 x 6 x 6 grid; filling the second half sets channel 1 to 1.0
  // everywhere and leaves channel 0 at 0.
  t.data.assign(2 * 144, 0.0f);
  std::fill(t.data.begin() + 144, t.data.end(), 1.0f);
  const auto out = velor::assemble_output(f.image, f.bbox, std::move(t), spec);
  // Channel 1 still wins at all 18 crop voxels after resampling, so the labels sum to 18; the
  // zeros outside add nothing.
  EXPECT_EQ(std::accumulate(out.labels.begin(), out.labels.end(), 0), 2 * 3 * 3);
}

// The default path against the stages written out one after another (every class resampled
// on its own, then the kernel, then the paste), on score grids smaller than the crop, equal
// to it and larger: the same bits, whichever memory the back-resampling works in.
TEST(KorvexAssembly, DefaultPathEqualsItsStagesBitForBit) {
  Fixture f;
  // Five classes over the 2 x 3 x 3 crop of 18 voxels.
  const int64_t C = 5, zc = 2, yc = 3, xc = 3, nc = zc * yc * xc;
  // One grid below the crop, one equal to it and one above it.
  const std::vector<std::array<int64_t, 3>> grids = {{1, 2, 2}, {2, 3, 3}, {5, 7, 8}};
  for (const auto& g : grids) {
    // The trace shows the grid as digits: 578 for 5 x 7 x 8.
    SCOPED_TRACE(g[0] * 100 + g[1] * 10 + g[2]);
    LogitTensor t;
    t.channels = C;
    t.nz = g[0];
    t.ny = g[1];
    t.nx = g[2];
    const int64_t ns = g[0] * g[1] * g[2];
    // Deterministic scores in [-3, 3] that change from voxel to voxel and from class to class.
    for (int64_t i = 0; i < C * ns; ++i) t.data.push_back(std::sin(0.7f * i) * 3.0f);
    std::vector<float> back(C * nc);
    for (int64_t c = 0; c < C; ++c) {
      velor::Volume v;
      v.nz = g[0];
      v.ny = g[1];
      v.nx = g[2];
      v.data.assign(t.data.begin() + c * ns, t.data.begin() + (c + 1) * ns);
      // Each class plane is resampled on its own to the crop size, then stored at c * nc in back.
      const velor::Volume r = velor::resample_trilinear(v, zc, yc, xc);
      std::copy(r.data.begin(), r.data.end(), back.begin() + c * nc);
    }
    std::vector<uint8_t> labels(nc);
    // Labels come first because softmax_kernel rewrites back in place.
    velor::label_kernel(back.data(), nc, C, false, labels.data());
    // 1 / 1.5 is the inverse of the temperature set on spec below.
    velor::softmax_kernel(back.data(), nc, C, 1.0f / 1.5f, false);

    OutputSpec spec;
    spec.classes = spec.channels = C;
    // Passes a copy, so the same scores feed both calls.
    const auto got_labels = velor::assemble_output(f.image, f.bbox, LogitTensor(t), spec);
    spec.tpm = true;
    spec.temperature = 1.5f;
    const auto got_probs = velor::assemble_output(f.image, f.bbox, LogitTensor(t), spec);
    for (int64_t z = 0; z < zc; ++z)
      for (int64_t y = 0; y < yc; ++y)
        for (int64_t x = 0; x < xc; ++x) {
          // at maps a crop voxel into the image by adding the box corner (1, 1, 2); crop (0, 0, 0)
          // is image index (1 * 5 + 1) * 6 + 2 = 38.
          const int64_t at = ((z + 1) * 5 + y + 1) * 6 + x + 2, i = (z * yc + y) * xc + x;
          // ASSERT_EQ on floats demands identical bits, not closeness.
          ASSERT_EQ(got_labels.labels[at], labels[i]) << i;
          for (int64_t c = 0; c < C; ++c)
            ASSERT_EQ(got_probs.probs[c * 120 + at], back[c * nc + i]) << c << " " << i;
        }
  }
}

TEST(KorvexAssembly, SpmProbabilitiesSumToOneAndAirOutside) {
  Fixture f;
  OutputSpec spec;
  spec.classes = 18;
  // 18 network classes come out merged into 6 channels.
  spec.channels = 6;
  spec.cls = ClassSet::spm6;
  spec.tpm = true;
  const auto out = velor::assemble_output(f.image, f.bbox, Fixture::scores(18, 2, 3, 3), spec);
  // Six merged channels over all 120 voxels.
  ASSERT_EQ(out.probs.size(), 6u * 120);
  for (int64_t v = 0; v < 120; ++v) {
    float sum = 0;
    for (int k = 0; k < 6; ++k) sum += out.probs[k * 120 + v];
    EXPECT_NEAR(sum, 1.0f, 1e-5f);
  }
  EXPECT_EQ(out.probs[5 * 120 + 0], 1.0f);  // voxel (0, 0, 0) lies outside the box

  spec.tpm = false;
  const auto labels = velor::assemble_output(f.image, f.bbox, Fixture::scores(18, 2, 3, 3), spec);
  // Outside the box the merged label is 5, the bin of class 0.
  EXPECT_EQ(labels.labels[0], 5);
  EXPECT_EQ(labels.labels[(1 * 5 + 1) * 6 + 2], 5);  // class 0 wins at the box corner: Air
  EXPECT_EQ(labels.labels[(1 * 5 + 1) * 6 + 3], 0);  // class 1: GM
}

TEST(KorvexAssembly, SpmRefusesTooFewChannels) {
  Fixture f;
  OutputSpec spec;
  spec.classes = spec.channels = 5;
  // Five classes with the six-bin merge must throw runtime_error rather than give any output.
  spec.cls = ClassSet::spm6;
  EXPECT_THROW(velor::assemble_output(f.image, f.bbox, Fixture::scores(5, 2, 3, 3), spec),
               std::runtime_error);
}

TEST(KorvexAssembly, UpsamplePathKeepsTheNetworkGrid) {
  Fixture f;
  OutputSpec spec;
  spec.classes = spec.channels = 2;
  // upsample keeps the output on a finer grid of its own instead of pasting into the loaded grid.
  spec.upsample = true;
  // At 0.75 mm the full grid is 8 x 10 x 12 and the box starts at (2, 2, 4); 8 slices
  // of scores from z 2 would run past the grid and stop at z 8.
  const auto out = velor::assemble_output(f.image, f.bbox, Fixture::scores(2, 8, 6, 6), spec);
  ASSERT_TRUE(out.upsampled);
  // Halving 1.5 mm to 0.75 mm doubles every side: 4 x 5 x 6 becomes 8 x 10 x 12.
  EXPECT_EQ(out.grid.vol.nz, 8);
  EXPECT_EQ(out.grid.vol.ny, 10);
  EXPECT_EQ(out.grid.vol.nx, 12);
  // The grid carries geometry only; no voxel values come with it.
  EXPECT_TRUE(out.grid.vol.data.empty());
  // orig_dims is in X, Y, Z order, the reverse of nz, ny, nx.
  EXPECT_EQ(out.grid.orig_dims, (std::array<int64_t, 3>{12, 10, 8}));
  EXPECT_EQ(out.grid.perm, (std::array<int32_t, 3>{0, 1, 2}));
  EXPECT_EQ(out.grid.flip, (std::array<int32_t, 3>{1, 1, 1}));
  EXPECT_EQ(out.grid.spacing, (std::array<float, 3>{0.75f, 0.75f, 0.75f}));
  // The origin moves by -(1.5 - 0.75) / 2 = -0.375 mm on each axis, so the finer voxel centres sit
  // inside the old voxels: 10 - 0.375 = 9.625, and likewise 19.625 and 29.625.
  const std::array<float, 16> a{0.75f, 0, 0, 9.625f, 0, 0.75f, 0, 19.625f, 0, 0, 0.75f, 29.625f, 0, 0, 0, 1};
  EXPECT_EQ(out.grid.affine, a);
  EXPECT_EQ(out.grid.canonical_affine, a);

  ASSERT_EQ(out.labels.size(), 8u * 10 * 12);
  int inside = 0;
  for (int64_t z = 0; z < 8; ++z)
    for (int64_t y = 0; y < 10; ++y)
      for (int64_t x = 0; x < 12; ++x) {
        // No upper bound on z: 8 slices from z 2 are cut at the grid's last slice 7, leaving 6,
        // which the count of 216 below confirms.
        const bool in = z >= 2 && y >= 2 && y < 8 && x >= 4 && x < 10;
        const int want = in ? ((z - 2) + (y - 2) + (x - 4)) % 2 : 0;
        ASSERT_EQ(out.labels[(z * 10 + y) * 12 + x], want) << z << y << x;
        inside += in;
      }
  EXPECT_EQ(inside, 6 * 6 * 6);

  spec.tpm = true;
  const auto probs = velor::assemble_output(f.image, f.bbox, Fixture::scores(2, 8, 6, 6), spec);
  const int64_t n = 8 * 10 * 12;
  ASSERT_EQ(probs.probs.size(), 2u * n);
  // Two classes scoring 4 and 0 give e^4 / (e^4 + 1) = 1 / (1 + e^-4), about 0.982.
  const float p_hi = 1.0f / (1.0f + std::exp(-4.0f));
  EXPECT_EQ(probs.probs[0], 1.0f);  // outside: background certain
  // Channel 1 of voxel 0 sits n values further on.
  EXPECT_EQ(probs.probs[n], 0.0f);
  const int64_t corner = (2 * 10 + 2) * 12 + 4;  // class 0 wins at the box corner
  EXPECT_NEAR(probs.probs[corner], p_hi, 1e-6f);
  // n + corner + 1 is channel 1 one voxel right of the corner, where (0 + 0 + 1) % 2 picks class
  // 1.
  EXPECT_NEAR(probs.probs[n + corner + 1], p_hi, 1e-6f);
  // x 10 is past the box's last column 9, so channel 0 is certain there.
  EXPECT_EQ(probs.probs[(7 * 10 + 7) * 12 + 10], 1.0f);  // right of the box
}

TEST(KorvexAssembly, LogLines) {
  // The T figure is printed only when the temperature is not 1, with three decimals; the merge
  // adds a line naming the six bins; upsampling adds a line before the softmax one with the
  // spacing, the Z, Y, X size and the box's low corner.
  struct Case {
    float t;
    ClassSet cls;
    bool upsample;
    std::string want;
  } cases[] = {
      {1.0f, ClassSet::native, false, "[tpm]      softmax over 18 classes\n"},
      {1.5f, ClassSet::spm6, false,
       "[tpm]      softmax over 18 classes  T=1.500\n"
       "           merge -> SPM6 (GM, WM, CSF, Bone, Soft, Air)\n"},
      {1.0f, ClassSet::native, true,
       "[upsample] full canonical at 0.750 mm  (Z,Y,X) (8,10,12)  bbox lo (2,2,4)\n"
       "[tpm]      softmax over 18 classes\n"},
  };
  for (const auto& c : cases) {
    // In process: a forked child would hang in the OpenMP runtime of this one.
    const std::string err = test_support::capture_stderr([&] {
      velor::set_verbose(true);
      Fixture f;
      OutputSpec spec;
      spec.classes = 18;
      // Six channels with the merge, eighteen otherwise, matching the class count.
      spec.channels = c.cls == ClassSet::spm6 ? 6 : 18;
      spec.cls = c.cls;
      spec.tpm = true;
      spec.temperature = c.t;
      spec.upsample = c.upsample;
      // The result is dropped; only the verbose lines on standard error are compared.
      velor::assemble_output(f.image, f.bbox, Fixture::scores(18, 2, 3, 3), spec);
      velor::set_verbose(false);
    });
    EXPECT_EQ(err, c.want);
  }
}

}  // namespace
