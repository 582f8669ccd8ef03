// Preprocessing stages: crop to the non-zero box, z-score, network grid, resampling.
#include "app/preprocess.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>

#include "app/velor_log.h"
#include "io/huge_pages.h"

namespace velor {

namespace {

// A pass that interpolates this many 1-D lines or fewer runs on one thread.
constexpr int64_t kSerialLines = 4096;

size_t voxels(int64_t nz, int64_t ny, int64_t nx) {
  return static_cast<size_t>(nz) * static_cast<size_t>(ny) * static_cast<size_t>(nx);
}

Volume zero_volume(int64_t nz, int64_t ny, int64_t nx) {
  Volume out;
  out.nz = nz;
  out.ny = ny;
  out.nx = nx;
  if (nz > 0 && ny > 0 && nx > 0) out.data = zero_floats(voxels(nz, ny, nx));
  return out;
}

int64_t clamp_index(int64_t i, int64_t n) { return i < 0 ? 0 : (i >= n ? n - 1 : i); }

// Half-pixel-centre mapping of output index i onto an input axis of size n
// resampled to m: base index and the fraction t in [0, 1).
void source_position(int64_t i, int64_t n, int64_t m, int64_t* base, float* t) {
  const double scale = static_cast<double>(n) / static_cast<double>(m);
  const double src = (static_cast<double>(i) + 0.5) * scale - 0.5;
  const double b = std::floor(src);
  *base = static_cast<int64_t>(b);
  *t = static_cast<float>(src - b);
}

// Tap indices and fractions of one axis of a cubic resampling.
struct CubicCoeffs {
  std::vector<int64_t> i0, i1, i2, i3;
  std::vector<float> t;
};

CubicCoeffs make_cubic_coeffs(int64_t new_size, int64_t old_size) {
  CubicCoeffs c;
  const size_t m = static_cast<size_t>(new_size);
  c.i0.resize(m);
  c.i1.resize(m);
  c.i2.resize(m);
  c.i3.resize(m);
  c.t.resize(m);
  for (int64_t i = 0; i < new_size; ++i) {
    int64_t base;
    source_position(i, old_size, new_size, &base, &c.t[i]);
    c.i0[i] = clamp_index(base - 1, old_size);
    c.i1[i] = clamp_index(base, old_size);
    c.i2[i] = clamp_index(base + 1, old_size);
    c.i3[i] = clamp_index(base + 2, old_size);
  }
  return c;
}

// Catmull-Rom interpolant through p0..p3 at fraction t of the p1..p2 interval.
// The evaluation order is fixed so that every pass gives the same bits.
inline float catmull_rom(float p0, float p1, float p2, float p3, float t) {
  const float t2 = t * t;
  const float t3 = t2 * t;
  const float a = 2.0f * p0 - 5.0f * p1 + 4.0f * p2 - p3;
  const float b = 3.0f * p1 - p0 - 3.0f * p2 + p3;
  return 0.5f * ((a * t2 + ((p2 - p0) * t + 2.0f * p1)) + b * t3);
}

// Linear taps of one axis of a trilinear resampling.
struct LinearTable {
  std::vector<int64_t> i0, i1;
  std::vector<float> t;
};

LinearTable make_linear_table(int64_t new_size, int64_t old_size) {
  LinearTable l;
  const size_t m = static_cast<size_t>(new_size);
  l.i0.resize(m);
  l.i1.resize(m);
  l.t.resize(m);
  for (int64_t i = 0; i < new_size; ++i) {
    int64_t base;
    source_position(i, old_size, new_size, &base, &l.t[i]);
    l.i0[i] = clamp_index(base, old_size);
    l.i1[i] = clamp_index(base + 1, old_size);
  }
  return l;
}

inline float lerp(float a, float b, float t) { return a * (1.0f - t) + b * t; }

// Z-scores values near the float limit wholly in double: the deviation comes from
// the centred sum of squares, so no voxel lies more than sqrt(n) deviations from the
// mean and every result is a finite float.
void zscore_wide(float* v, size_t n, double mean) {
  double centred = 0.0;
  for (size_t i = 0; i < n; ++i) {
    const double d = static_cast<double>(v[i]) - mean;
    centred += d * d;
  }
  double sd = std::sqrt(centred / static_cast<double>(n));
  if (!(sd >= 1e-8)) sd = 1e-8;
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<float>((static_cast<double>(v[i]) - mean) / sd);
}

}  // namespace

CropBox find_nonzero_box(const Volume& vol) {
  const int64_t nz = vol.nz, ny = vol.ny, nx = vol.nx;
  int64_t lo[3] = {nz, ny, nx};
  int64_t hi[3] = {-1, -1, -1};
  if (nz > 0 && ny > 0 && nx > 0) {
    const float* p = vol.data.data();
    for (int64_t z = 0; z < nz; ++z) {
      for (int64_t y = 0; y < ny; ++y) {
        for (int64_t x = 0; x < nx; ++x) {
          if (*p++ == 0.0f) continue;  // NaN compares unequal and counts as non-zero
          if (z < lo[0]) lo[0] = z;
          if (z > hi[0]) hi[0] = z;
          if (y < lo[1]) lo[1] = y;
          if (y > hi[1]) hi[1] = y;
          if (x < lo[2]) lo[2] = x;
          if (x > hi[2]) hi[2] = x;
        }
      }
    }
  }
  CropBox box;
  if (hi[0] < 0) {
    box.bbox = {Range{0, nz}, Range{0, ny}, Range{0, nx}};
    box.empty = true;
    return box;
  }
  for (int a = 0; a < 3; ++a) box.bbox[a] = Range{lo[a], hi[a] + 1};
  return box;
}

CropResult crop_to_box(const Volume& vol, const CropBox& box) {
  CropResult r;
  r.bbox = box.bbox;
  const Range* b = box.bbox.data();
  r.vol = zero_volume(b[0].hi - b[0].lo, b[1].hi - b[1].lo, b[2].hi - b[2].lo);
  if (r.vol.data.empty()) return r;
  const size_t row = static_cast<size_t>(r.vol.nx);
  float* dst = r.vol.data.data();
  for (int64_t z = b[0].lo; z < b[0].hi; ++z) {
    for (int64_t y = b[1].lo; y < b[1].hi; ++y) {
      const float* src = vol.data.data() + (static_cast<size_t>(z) * vol.ny + y) * vol.nx + b[2].lo;
      std::memcpy(dst, src, row * sizeof(float));
      dst += row;
    }
  }
  return r;
}

CropResult crop_to_nonzero(const Volume& vol) { return crop_to_box(vol, find_nonzero_box(vol)); }

void zscore_inplace(Volume& vol) {
  if (vol.nz <= 0 || vol.ny <= 0 || vol.nx <= 0) return;
  const size_t n = voxels(vol.nz, vol.ny, vol.nx);
  float* v = vol.data.data();
  // One non-finite voxel would turn every normalised voxel into NaN.
  size_t bad = 0;
  for (size_t i = 0; i < n; ++i) {
    if (!std::isfinite(v[i])) {
      v[i] = 0.0f;
      ++bad;
    }
  }
  if (bad > 0) log_warn("%zu non-finite voxel(s) replaced by 0 before normalisation", bad);

  double sum = 0.0, sumsq = 0.0;
  double lo = static_cast<double>(v[0]), hi = lo;
  for (size_t i = 0; i < n; ++i) {
    const double d = static_cast<double>(v[i]);
    sum += d;
    sumsq += d * d;
    lo = std::min(lo, d);
    hi = std::max(hi, d);
  }
  const double mean = sum / static_cast<double>(n);
  const double var = sumsq / static_cast<double>(n) - mean * mean;
  double sd = var < 0.0 ? 1e-8 : std::sqrt(var);
  if (sd < 1e-8) sd = 1e-8;
  const float meanf = static_cast<float>(mean);
  const float sdf = static_cast<float>(sd);
  // The float form overflows only when a voxel's distance from the mean, or that
  // distance over the deviation, comes near the float limit; half the limit leaves
  // room for the rounding of the float steps.
  const double reach = std::max(hi - static_cast<double>(meanf), static_cast<double>(meanf) - lo);
  const double half_max = 0.5 * static_cast<double>(std::numeric_limits<float>::max());
  if (reach < half_max && reach / static_cast<double>(sdf) < half_max) {
    for (size_t i = 0; i < n; ++i) v[i] = (v[i] - meanf) / sdf;
    return;
  }
  zscore_wide(v, n, mean);
}

std::array<int64_t, 3> compute_new_shape(std::array<int64_t, 3> shape,
                                         std::array<float, 3> old_spacing,
                                         std::array<float, 3> new_spacing) {
  std::array<int64_t, 3> out{};
  for (int i = 0; i < 3; ++i) {
    const float so = old_spacing[i], sn = new_spacing[i];
    if (!std::isfinite(so) || !(so > 0.0f) || !std::isfinite(sn) || !(sn > 0.0f)) {
      throw std::invalid_argument("invalid voxel spacing on axis " + std::to_string(i) + ": " +
                                  std::to_string(so) + " mm to " + std::to_string(sn) +
                                  " mm (spacings must be positive and finite)");
    }
    const double size = static_cast<double>(so) / static_cast<double>(sn) *
                        static_cast<double>(shape[i]);
    // Past 2^62 llround has no defined result; no real grid comes near it.
    if (!(std::fabs(size) < 4.6e18)) {
      throw std::invalid_argument("resampled grid too large on axis " + std::to_string(i) +
                                  ": " + std::to_string(shape[i]) + " voxels at " +
                                  std::to_string(so) + " mm to " + std::to_string(sn) + " mm");
    }
    out[i] = std::llround(size);
    if (shape[i] >= 1 && out[i] < 1) out[i] = 1;  // a thin axis keeps one voxel
  }
  return out;
}

Volume resample_trilinear(const Volume& vol, int64_t nz, int64_t ny, int64_t nx) {
  Volume out = zero_volume(nz, ny, nx);
  if (nz > 0 && ny > 0 && nx > 0) resample_trilinear_into(vol, nz, ny, nx, out.data.data());
  return out;
}

void resample_trilinear_into(const Volume& vol, int64_t nz, int64_t ny, int64_t nx, float* o) {
  if (nz <= 0 || ny <= 0 || nx <= 0) return;
  if (vol.nz <= 0 || vol.ny <= 0 || vol.nx <= 0) {  // nothing to read from
    std::fill_n(o, voxels(nz, ny, nx), 0.0f);
    return;
  }
  const LinearTable tz = make_linear_table(nz, vol.nz);
  const LinearTable ty = make_linear_table(ny, vol.ny);
  const LinearTable tx = make_linear_table(nx, vol.nx);
  const int64_t iny = vol.ny, inx = vol.nx;
  const float* in = vol.data.data();
  const bool parallel = nz * ny > kSerialLines;
#pragma omp parallel for schedule(static) if (parallel)
  for (int64_t z = 0; z < nz; ++z) {
    const float wz = tz.t[z];
    const float* p0 = in + static_cast<size_t>(tz.i0[z]) * iny * inx;
    const float* p1 = in + static_cast<size_t>(tz.i1[z]) * iny * inx;
    for (int64_t y = 0; y < ny; ++y) {
      const float wy = ty.t[y];
      const float* r00 = p0 + ty.i0[y] * inx;
      const float* r01 = p0 + ty.i1[y] * inx;
      const float* r10 = p1 + ty.i0[y] * inx;
      const float* r11 = p1 + ty.i1[y] * inx;
      float* dst = o + (static_cast<size_t>(z) * ny + y) * nx;
      for (int64_t x = 0; x < nx; ++x) {
        const int64_t x0 = tx.i0[x], x1 = tx.i1[x];
        const float wx = tx.t[x];
        const float c00 = lerp(r00[x0], r00[x1], wx);
        const float c01 = lerp(r01[x0], r01[x1], wx);
        const float c10 = lerp(r10[x0], r10[x1], wx);
        const float c11 = lerp(r11[x0], r11[x1], wx);
        dst[x] = lerp(lerp(c00, c01, wy), lerp(c10, c11, wy), wz);
      }
    }
  }
}

Volume resample_cubic(const Volume& vol, int64_t nz, int64_t ny, int64_t nx) {
  if (nz <= 0 || ny <= 0 || nx <= 0 || vol.nz <= 0 || vol.ny <= 0 || vol.nx <= 0) {
    return zero_volume(nz, ny, nx);
  }
  const int64_t inz = vol.nz, iny = vol.ny, inx = vol.nx;
  const CubicCoeffs cz = make_cubic_coeffs(nz, inz);
  const CubicCoeffs cy = make_cubic_coeffs(ny, iny);
  const CubicCoeffs cx = make_cubic_coeffs(nx, inx);

  // Pass X: every input row to the output row length, [z][y][x'].
  std::vector<float> wx = zero_floats(voxels(inz, iny, nx));
  {
    const float* in = vol.data.data();
    float* w = wx.data();
    const bool parallel = inz * iny > kSerialLines;
#pragma omp parallel for schedule(static) if (parallel)
    for (int64_t z = 0; z < inz; ++z) {
      for (int64_t y = 0; y < iny; ++y) {
        const float* src = in + (static_cast<size_t>(z) * iny + y) * inx;
        float* dst = w + (static_cast<size_t>(z) * iny + y) * nx;
        for (int64_t x = 0; x < nx; ++x) {
          dst[x] = catmull_rom(src[cx.i0[x]], src[cx.i1[x]], src[cx.i2[x]], src[cx.i3[x]],
                               cx.t[x]);
        }
      }
    }
  }

  // Pass Y: [z][y][x'] to [z][y'][x'], four whole rows per output row.
  std::vector<float> wy = zero_floats(voxels(inz, ny, nx));
  {
    const float* w = wx.data();
    float* d = wy.data();
    const bool parallel = inz * nx > kSerialLines;
#pragma omp parallel for schedule(static) if (parallel)
    for (int64_t z = 0; z < inz; ++z) {
      const float* plane = w + static_cast<size_t>(z) * iny * nx;
      for (int64_t y = 0; y < ny; ++y) {
        const float* r0 = plane + cy.i0[y] * nx;
        const float* r1 = plane + cy.i1[y] * nx;
        const float* r2 = plane + cy.i2[y] * nx;
        const float* r3 = plane + cy.i3[y] * nx;
        const float t = cy.t[y];
        float* dst = d + (static_cast<size_t>(z) * ny + y) * nx;
        for (int64_t x = 0; x < nx; ++x) dst[x] = catmull_rom(r0[x], r1[x], r2[x], r3[x], t);
      }
    }
  }
  std::vector<float>().swap(wx);

  // Pass Z: each output plane from four whole planes of the second array. The
  // result is allocated only now, so that at most two of the large arrays
  // beside the input exist at any time.
  Volume out = zero_volume(nz, ny, nx);
  {
    const size_t plane = static_cast<size_t>(ny) * nx;
    const float* w = wy.data();
    float* o = out.data.data();
    const bool parallel = ny * nx > kSerialLines;
#pragma omp parallel for schedule(static) if (parallel)
    for (int64_t z = 0; z < nz; ++z) {
      const float* q0 = w + cz.i0[z] * plane;
      const float* q1 = w + cz.i1[z] * plane;
      const float* q2 = w + cz.i2[z] * plane;
      const float* q3 = w + cz.i3[z] * plane;
      const float t = cz.t[z];
      float* dst = o + z * plane;
      for (size_t i = 0; i < plane; ++i) dst[i] = catmull_rom(q0[i], q1[i], q2[i], q3[i], t);
    }
  }
  return out;
}

}  // namespace velor
