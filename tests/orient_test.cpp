// Axis assignment, canonical affine and the typed copies between file and canonical grids.
#include "io/orient.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#include <vector>

namespace velor {
namespace {

using Affine = std::array<float, 16>;
const float kNaN = std::numeric_limits<float>::quiet_NaN();

Affine columns(std::array<float, 3> c0, std::array<float, 3> c1, std::array<float, 3> c2,
               std::array<float, 3> t = {0, 0, 0}) {
  // Builds a row-major 4x4 matrix whose first three columns are c0, c1 and c2, whose fourth column
  // is the translation t, and whose bottom row is 0 0 0 1.
  Affine a{};
  for (int r = 0; r < 3; ++r) {
    a[4 * r + 0] = c0[r];
    a[4 * r + 1] = c1[r];
    a[4 * r + 2] = c2[r];
    a[4 * r + 3] = t[r];
  }
  a[15] = 1;
  return a;
}

std::array<float, 3> apply(const Affine& a, std::array<int64_t, 3> v) {
  std::array<float, 3> w{};
  for (int r = 0; r < 3; ++r) {
    // Multiplies the row-major matrix by the homogeneous point (v, 1).
    w[r] = a[4 * r] * v[0] + a[4 * r + 1] * v[1] + a[4 * r + 2] * v[2] + a[4 * r + 3];
  }
  return w;
}

// Canonical (x, y, z) of file voxel (i, j, k), straight from the definition.
std::array<int64_t, 3> canonical_index(std::array<int64_t, 3> f, std::array<int64_t, 3> dims,
                                       const AxisPerm& perm, const AxisSign& sign) {
  std::array<int64_t, 3> c{};
  // File axis a becomes canonical axis perm[a] and is reversed when its sign is -1; for example
  // dims {4, 3, 5}, perm {2, 0, 1}, sign {-1, 1, 1} and f {1, 2, 3} give c = (2, 3, 2).
  for (int a = 0; a < 3; ++a) c[perm[a]] = sign[a] == 1 ? f[a] : dims[a] - 1 - f[a];
  return c;
}

TEST(Orient, AllAxisPermutationsAndFlips) {
  const std::array<int64_t, 3> dims{4, 3, 5};
  const float size[3] = {1.5f, 2.0f, 0.5f};
  AxisPerm p{0, 1, 2};
  int cases = 0;
  do {
    // Bit c of flips makes column c negative, so the 6 permutations times 8 masks give the 48
    // cases counted below.
    for (int flips = 0; flips < 8; ++flips) {
      std::array<std::array<float, 3>, 3> col{};
      AxisSign want_sign{};
      for (int c = 0; c < 3; ++c) {
        want_sign[c] = (flips >> c) & 1 ? -1 : 1;
        // Each column has one nonzero entry, in row p[c], so the expected assignment is clear-cut.
        col[c][p[c]] = want_sign[c] * size[c];
      }
      const Affine a = columns(col[0], col[1], col[2], {10, -20, 30});
      AxisPerm perm{};
      AxisSign sign{};
      axes_to_canonical(a, perm, sign, "x.nii");
      ASSERT_EQ(perm, p);
      ASSERT_EQ(sign, want_sign);
      const Affine ca = canonicalize_affine(a, perm, sign, dims);
      // A diagonal of positive sizes, last row 0 0 0 1.
      for (int c = 0; c < 3; ++c) {
        for (int r = 0; r < 3; ++r) {
          const float want = r == p[c] ? size[c] : 0.0f;
          // Column p[c] of the canonical affine must hold the positive voxel size of file axis c
          // on the diagonal and zeros elsewhere.
          EXPECT_EQ(ca[4 * r + p[c]], want);
        }
      }
      EXPECT_EQ((std::array<float, 4>{ca[12], ca[13], ca[14], ca[15]}),
                (std::array<float, 4>{0, 0, 0, 1}));
      // Every voxel centre keeps its world position (corners checked).
      for (int corner = 0; corner < 8; ++corner) {
        const std::array<int64_t, 3> f{corner & 1 ? dims[0] - 1 : 0, corner & 2 ? dims[1] - 1 : 0,
                                       corner & 4 ? dims[2] - 1 : 0};
        const auto w_file = apply(a, f);
        const auto w_canon = apply(ca, canonical_index(f, dims, perm, sign));
        for (int r = 0; r < 3; ++r) EXPECT_FLOAT_EQ(w_file[r], w_canon[r]);
      }
      ++cases;
    }
  } while (std::next_permutation(p.begin(), p.end()));
  EXPECT_EQ(cases, 48);
}

TEST(Orient, AxisSelectionRules) {
  struct Case {
    const char* name;
    Affine affine;
    AxisPerm perm;
    AxisSign sign;
  };
  const Case cases[] = {
      {"tie goes to lower row", columns({1, 1, 0}, {0, 1, 0}, {0, 0, 1}), {0, 1, 2}, {1, 1, 1}},
      {"NaN never wins", columns({kNaN, 0.5f, 0}, {1, 0, 0}, {0, 0, 1}), {1, 0, 2}, {1, 1, 1}},
      {"45 degrees about superior",
       columns({0.7071f, 0.7071f, 0}, {-0.7071f, 0.7071f, 0}, {0, 0, 1}), {0, 1, 2}, {1, 1, 1}},
      {"negative zero counts as plus", columns({-0.0f, 0, 0}, {0, 1, 0}, {0, 0, 1}), {0, 1, 2}, {1, 1, 1}},
      {"worked example", columns({0, 0, 2}, {-1, 0, 0}, {0, 1, 0}), {2, 0, 1}, {1, -1, 1}},
  };
  for (const auto& c : cases) {
    AxisPerm perm{};
    AxisSign sign{};
    axes_to_canonical(c.affine, perm, sign, "x.nii");
    EXPECT_EQ(perm, c.perm) << c.name;
    EXPECT_EQ(sign, c.sign) << c.name;
  }
}

TEST(Orient, ColumnWithoutUsableEntryIsRefused) {
  struct Case {
    Affine affine;
    int axis;
  };
  const Case cases[] = {
      {columns({kNaN, kNaN, kNaN}, {1, 0, 0}, {0, 0, 1}), 0},
      // Column 2 has only row 2 left, and that entry is NaN.
      {columns({1, 0, 0}, {0, 1, 0}, {5, 5, kNaN}), 2},
  };
  for (const auto& c : cases) {
    AxisPerm perm{};
    AxisSign sign{};
    try {
      axes_to_canonical(c.affine, perm, sign, "dir/head.nii");
      ADD_FAILURE() << "no error for axis " << c.axis;
    } catch (const std::runtime_error& e) {
      // The message must name both the failing file axis and the path.
      EXPECT_STREQ(e.what(), ("cannot derive orientation from affine (file axis " +
                              std::to_string(c.axis) + "): dir/head.nii")
                                 .c_str());
    }
  }
}

TEST(Orient, LeftPosteriorSuperiorCanonicalAffine) {
  const Affine a = columns({-1, 0, 0}, {0, -1, 0}, {0, 0, 1}, {7, 8, 9});
  AxisPerm perm{};
  AxisSign sign{};
  axes_to_canonical(a, perm, sign, "x");
  // Flipping x and y moves the origin to the far corners: x = -3 + 7 = 4 and y = -5 + 8 = 3, while
  // z is unchanged.
  const Affine ca = canonicalize_affine(a, perm, sign, {4, 6, 2});
  EXPECT_EQ(ca, columns({1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {7 - 3, 8 - 5, 9}));
}

template <typename T>
std::vector<T> ramp(size_t n) {
  std::vector<T> v(n);
  // Values run from 0 to 119, or -50 to 69 for signed types, so each fits int8 and converts to
  // float exactly.
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<T>((i * 7) % 120) - (std::is_signed<T>::value ? 50 : 0);
  return v;
}

// To canonical and back is the identity for every orientation and voxel type.
template <typename T>
void round_trip_all_orientations() {
  const int64_t nx = 3, ny = 4, nz = 2;
  const std::vector<T> src = ramp<T>(nx * ny * nz);
  AxisPerm p{0, 1, 2};
  do {
    for (int flips = 0; flips < 8; ++flips) {
      const AxisSign s{flips & 1 ? -1 : 1, flips & 2 ? -1 : 1, flips & 4 ? -1 : 1};
      Volume v;
      copy_reorient_to_canonical<T>(src.data(), nx, ny, nz, p, s, v);
      const int64_t file[3] = {nx, ny, nz};
      // Canonical x has the size of the file axis that p sends to 0.
      ASSERT_EQ(v.nx, file[std::find(p.begin(), p.end(), 0) - p.begin()]);
      ASSERT_EQ(v.nz, file[std::find(p.begin(), p.end(), 2) - p.begin()]);
      // Spot check one voxel against the definition.
      const auto c = canonical_index({2, 1, 1}, {nx, ny, nz}, p, s);
      // File voxel (2, 1, 1) has file index 2 + 3 * (1 + 4 * 1) = 17, and canonical storage is
      // z-major with x varying fastest.
      EXPECT_EQ(v.data[(c[2] * v.ny + c[1]) * v.nx + c[0]],
                static_cast<float>(src[2 + nx * (1 + ny * 1)]));
      // The -999 fill makes any element the reverse copy leaves unwritten fail the check.
      std::vector<float> back(src.size(), -999.0f);
      copy_reorient_from_canonical<float, float>(v.data.data(), v.nz, v.ny, v.nx, nx, ny, nz, p,
                                                 s, back.data());
      for (size_t i = 0; i < src.size(); ++i) ASSERT_EQ(back[i], static_cast<float>(src[i]));
    }
  } while (std::next_permutation(p.begin(), p.end()));
}

TEST(Orient, RoundTripEveryVoxelType) {
  round_trip_all_orientations<int8_t>();
  round_trip_all_orientations<uint8_t>();
  round_trip_all_orientations<int16_t>();
  round_trip_all_orientations<uint16_t>();
  round_trip_all_orientations<int32_t>();
  round_trip_all_orientations<uint32_t>();
  round_trip_all_orientations<float>();
  round_trip_all_orientations<double>();
}

// Any run of file-ordered elements, across row and slice ends, is the canonical element
// the definition names, for every axis order and flip pattern.
TEST(Orient, RangeCopyFollowsTheDefinition) {
  const std::array<int64_t, 3> dims{4, 3, 5};  // file sizes i, j, k
  const int64_t n = dims[0] * dims[1] * dims[2];
  std::vector<float> canon(static_cast<size_t>(n));
  // Each canonical element holds its own linear index, so an output value shows which element was
  // read.
  std::iota(canon.begin(), canon.end(), 0.0f);
  // With rows of 4 and slices of 12, {5, 9} crosses two row ends and one slice end, {11, 13}
  // crosses a slice end and reaches the last element, and {n - 1, 1} is the final element alone.
  const std::pair<int64_t, int64_t> ranges[] = {{0, n}, {0, 1}, {3, 2}, {5, 9}, {11, 13}, {n - 1, 1}};
  AxisPerm p{0, 1, 2};
  do {
    for (int flips = 0; flips < 8; ++flips) {
      const AxisSign s{flips & 1 ? -1 : 1, flips & 2 ? -1 : 1, flips & 4 ? -1 : 1};
      int64_t cs[3] = {0, 0, 0};
      // Canonical size along axis p[a] equals the file size along axis a.
      for (int a = 0; a < 3; ++a) cs[p[a]] = dims[a];
      for (const auto& [first, count] : ranges) {
        // One extra element past the range holds a -1 sentinel that catches overruns.
        std::vector<float> out(static_cast<size_t>(count) + 1, -1.0f);
        copy_reorient_range_from_canonical<float, float>(canon.data(), cs[1], cs[0], dims[0],
                                                         dims[1], dims[2], p, s, first, count,
                                                         out.data());
        for (int64_t e = first; e < first + count; ++e) {
          // Element e in file order has i = e % 4, j = e / 4 % 3 and k = e / 12.
          const auto c = canonical_index({e % dims[0], e / dims[0] % dims[1], e / (dims[0] * dims[1])},
                                         dims, p, s);
          ASSERT_EQ(out[e - first], static_cast<float>((c[2] * cs[1] + c[1]) * cs[0] + c[0]))
              << first << "+" << count;
        }
        EXPECT_EQ(out[count], -1.0f) << "wrote past the range";
      }
    }
  } while (std::next_permutation(p.begin(), p.end()));
}

TEST(Orient, LabelRoundTripAndConversions) {
  // Six labels for a 1x2x3 grid, including values near the top of the uint8 range.
  const std::vector<uint8_t> labels{0, 1, 2, 3, 250, 255};
  const AxisPerm p{2, 0, 1};
  const AxisSign s{-1, 1, -1};
  Volume v;
  copy_reorient_to_canonical<uint8_t>(labels.data(), 1, 2, 3, p, s, v);
  std::vector<uint8_t> canon(v.data.begin(), v.data.end());
  std::vector<uint8_t> back(labels.size());
  copy_reorient_from_canonical<uint8_t, uint8_t>(canon.data(), v.nz, v.ny, v.nx, 1, 2, 3, p, s,
                                                 back.data());
  EXPECT_EQ(back, labels);

  // int32, uint32 and double round to the nearest float.
  const int32_t i32[1] = {16777217};
  const uint32_t u32[1] = {4294967295u};
  const double f64[1] = {0.1};
  copy_reorient_to_canonical<int32_t>(i32, 1, 1, 1, {0, 1, 2}, {1, 1, 1}, v);
  // 2^24 + 1 lies halfway between two floats, and rounding to even gives 2^24.
  EXPECT_EQ(v.data[0], 16777216.0f);
  copy_reorient_to_canonical<uint32_t>(u32, 1, 1, 1, {0, 1, 2}, {1, 1, 1}, v);
  // 2^32 - 1 has no float form and rounds up to 2^32.
  EXPECT_EQ(v.data[0], 4294967296.0f);
  copy_reorient_to_canonical<double>(f64, 1, 1, 1, {0, 1, 2}, {1, 1, 1}, v);
  EXPECT_EQ(v.data[0], 0.1f);
}

TEST(Orient, MisalignedBytesAndEmptySizes) {
  // A double at an odd byte offset is read byte-wise.
  std::vector<uint8_t> buf(1 + 2 * sizeof(double));
  const double vals[2] = {1.25, -3.5};
  std::memcpy(buf.data() + 1, vals, sizeof(vals));
  Volume v;
  copy_reorient_bytes_to_canonical<double>(buf.data() + 1, 2, 1, 1, {0, 1, 2}, {-1, 1, 1}, v);
  // The flip of x with nx = 2 reverses the two values.
  EXPECT_EQ(v.data, (std::vector<float>{-3.5f, 1.25f}));

  // The file size of 0 along axis 1 leaves no voxels, so the null source is never read; perm {1,
  // 2, 0} sends the sizes 3, 0 and 5 to ny, nz and nx.
  copy_reorient_to_canonical<float>(nullptr, 3, 0, 5, {1, 2, 0}, {1, 1, 1}, v);
  EXPECT_EQ(v.ny, 3);
  EXPECT_EQ(v.nz, 0);
  EXPECT_EQ(v.nx, 5);
  EXPECT_TRUE(v.data.empty());
}

}  // namespace
}  // namespace velor
