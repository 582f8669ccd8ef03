// Axis assignment, canonical affine and typed voxel copies between file and canonical grids.
#include "io/orient.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "io/huge_pages.h"

namespace velor {

// Assigns file axes greedily in column order: for column c of the affine's rotation part it takes
// the untaken world row with the largest magnitude, the first row winning a tie, so perm maps file
// axis to canonical axis. For example, a column 0 of (0, -1.5, 0) gives perm[0] = 1 and sign[0] =
// -1.
void axes_to_canonical(const std::array<float, 16>& affine, AxisPerm& perm, AxisSign& sign,
                       const std::string& path) {
  bool taken[3] = {false, false, false};
  for (int c = 0; c < 3; ++c) {
    float best = -1.0f;
    int chosen = -1;
    for (int r = 0; r < 3; ++r) {
      if (taken[r]) continue;
      const float v = std::fabs(affine[4 * r + c]);
      if (v > best) {  // NaN never compares greater
        best = v;
        chosen = r;
      }
    }
    // Since best starts below any magnitude, no row is chosen only when every untaken entry in
    // this column is NaN.
    if (chosen < 0) {
      throw std::runtime_error("cannot derive orientation from affine (file axis " +
                               std::to_string(c) + "): " + path);
    }
    taken[chosen] = true;
    perm[c] = chosen;
    // -0.0 >= 0 holds; NaN >= 0 does not.
    sign[c] = affine[4 * chosen + c] >= 0.0f ? 1 : -1;
  }
}

// Moves file column c to canonical column perm[c], negated when sign[c] is -1. The origin then
// shifts to the file's last voxel along that axis. For example, a column of (-2, 0, 0) with 10
// voxels and an origin x of 50 becomes (2, 0, 0) with an origin of 50 + (-2)(9) = 32, which is
// where file voxel 9 already lay.
std::array<float, 16> canonicalize_affine(const std::array<float, 16>& affine, const AxisPerm& perm,
                                          const AxisSign& sign, const std::array<int64_t, 3>& dims) {
  std::array<float, 16> out{};
  out[15] = 1.0f;
  float t[3] = {0.0f, 0.0f, 0.0f};
  for (int c = 0; c < 3; ++c) {
    const int p = perm[c];
    const float s = static_cast<float>(sign[c]);
    for (int r = 0; r < 3; ++r) out[4 * r + p] = s * affine[4 * r + c];
    if (sign[c] == -1) {
      const float extent = static_cast<float>(dims[c] - 1);
      for (int r = 0; r < 3; ++r) t[r] += affine[4 * r + c] * extent;
    }
  }
  for (int r = 0; r < 3; ++r) out[4 * r + 3] = t[r] + affine[4 * r + 3];
  return out;
}

namespace {

// Canonical index = base + i * step[0] + j * step[1] + k * step[2] for file voxel (i, j, k).
struct Walk {
  int64_t base = 0;
  int64_t step[3] = {0, 0, 0};
};

// Strides follow an x-fastest canonical layout, so canon_size[2] is never read. A mirrored axis
// starts base at its far end and steps backward. For example, with canon_size {4, 5, 6}, perm {1,
// 0, 2}, sign {1, -1, 1} and file_size {5, 4, 6}, the steps are {4, -1, 20} and base is 3.
Walk make_walk(const int64_t canon_size[3], const int64_t file_size[3], const AxisPerm& perm,
               const AxisSign& sign) {
  const int64_t stride[3] = {1, canon_size[0], canon_size[0] * canon_size[1]};
  Walk w;
  for (int a = 0; a < 3; ++a) {
    const int64_t s = stride[perm[a]];
    if (sign[a] == 1) {
      w.step[a] = s;
    } else {
      w.step[a] = -s;
      w.base += (file_size[a] - 1) * s;
    }
  }
  return w;
}

template <typename T>
inline float load_as_float(const uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof(T));
  return static_cast<float>(v);
}

}  // namespace

// Reads src strictly in file order (i fastest), one sizeof(T) element at a time through memcpy, so
// src needs no alignment. Each value is converted to float and scattered to its canonical index by
// the walk.
template <typename T>
void copy_reorient_bytes_to_canonical(const uint8_t* src, int64_t onx, int64_t ony, int64_t onz,
                                      const AxisPerm& perm, const AxisSign& sign, Volume& out) {
  const int64_t file_size[3] = {onx, ony, onz};
  int64_t canon[3] = {0, 0, 0};
  for (int a = 0; a < 3; ++a) canon[perm[a]] = file_size[a];
  out.nx = canon[0];
  out.ny = canon[1];
  out.nz = canon[2];
  // A zero size on any axis leaves out.data empty, with its sizes still set.
  const bool empty = out.nx < 1 || out.ny < 1 || out.nz < 1;
  io::resize_huge(out.data, empty ? 0 : static_cast<size_t>(out.nx * out.ny * out.nz), 0.0f);
  if (onx < 1 || ony < 1 || onz < 1) return;
  const Walk w = make_walk(canon, file_size, perm, sign);
  float* dst = out.data.data();
  const uint8_t* p = src;
  for (int64_t k = 0; k < onz; ++k) {
    for (int64_t j = 0; j < ony; ++j) {
      const int64_t row = w.base + j * w.step[1] + k * w.step[2];
      for (int64_t i = 0; i < onx; ++i, p += sizeof(T)) {
        dst[row + i * w.step[0]] = load_as_float<T>(p);
      }
    }
  }
}

template <typename T>
void copy_reorient_to_canonical(const T* src, int64_t onx, int64_t ony, int64_t onz,
                                const AxisPerm& perm, const AxisSign& sign, Volume& out) {
  copy_reorient_bytes_to_canonical<T>(reinterpret_cast<const uint8_t*>(src), onx, ony, onz, perm,
                                      sign, out);
}

// Does the inverse of the copy above. It produces elements [first, first + count) of the file
// order contiguously in dst by reading the canonical grid. The caller keeps first + count within
// onx * ony * onz, because k is not bounded here.
template <typename S, typename D>
void copy_reorient_range_from_canonical(const S* src, int64_t ny, int64_t nx, int64_t onx,
                                        int64_t ony, int64_t onz, const AxisPerm& perm,
                                        const AxisSign& sign, int64_t first, int64_t count,
                                        D* dst) {
  if (onx < 1 || ony < 1 || onz < 1 || count < 1) return;
  const int64_t file_size[3] = {onx, ony, onz};
  // The third size is unused by make_walk, so it stays 0.
  const int64_t canon[3] = {nx, ny, 0};
  // Anything but +1 mirrors the file index.
  AxisSign s = sign;
  for (auto& v : s) v = v == 1 ? 1 : -1;
  const Walk w = make_walk(canon, file_size, perm, s);
  // Splits the linear start into file indices. For example, onx 4, ony 3 and first 14 give i 2, j
  // 0, k 1.
  int64_t i = first % onx, j = (first / onx) % ony, k = first / (onx * ony);
  // Only the first row starts mid-row; later rows restart at i = 0.
  for (int64_t left = count; left > 0; i = 0) {
    const int64_t row = w.base + j * w.step[1] + k * w.step[2];
    const int64_t end = std::min(onx, i + left);
    left -= end - i;
    // A step of one along the row is the contiguous case, read without the multiply.
    if (w.step[0] == 1) {
      for (; i < end; ++i) *dst++ = static_cast<D>(src[row + i]);
    } else {
      for (; i < end; ++i) *dst++ = static_cast<D>(src[row + i * w.step[0]]);
    }
    if (++j == ony) {
      j = 0;
      ++k;
    }
  }
}

// Covers the whole volume; nz is not needed because the walk ignores the slowest canonical size.
template <typename S, typename D>
void copy_reorient_from_canonical(const S* src, int64_t /*nz*/, int64_t ny, int64_t nx,
                                  int64_t onx, int64_t ony, int64_t onz, const AxisPerm& perm,
                                  const AxisSign& sign, D* dst) {
  copy_reorient_range_from_canonical<S, D>(src, ny, nx, onx, ony, onz, perm, sign, 0,
                                           onx * ony * onz, dst);
}

// flip is stored by canonical axis (read_image sets flip[perm[a]] = sign[a]), so indexing it
// through perm gives the signs back per file axis.
AxisSign gathered_signs(const NiftiImage& img) {
  return {img.flip[img.perm[0]], img.flip[img.perm[1]], img.flip[img.perm[2]]};
}

// Each column's Euclidean length is the voxel size along that file axis. For example, (0, -2, 0)
// gives 2.
std::array<float, 3> column_lengths(const std::array<float, 16>& affine) {
  std::array<float, 3> len{};
  for (int c = 0; c < 3; ++c) {
    const float* col = affine.data() + c;
    len[c] = std::sqrt((col[0] * col[0] + col[4] * col[4]) + col[8] * col[8]);
  }
  return len;
}

// Does nothing without a check. Otherwise it reorders the file sizes and spacings into canonical
// X, Y, Z by perm, then passes the compressed and decoded byte counts through unchanged.
void check_declared_grid(const DeclaredGridCheck& check, const std::array<float, 16>& affine,
                         const AxisPerm& perm, const std::array<int64_t, 3>& dims,
                         uint64_t compressed, uint64_t decoded) {
  if (!check) return;
  int64_t canon[3] = {0, 0, 0};  // X, Y, Z
  const std::array<float, 3> file_spacing = column_lengths(affine);
  DeclaredGrid grid;
  for (int a = 0; a < 3; ++a) {
    canon[perm[a]] = dims[a];
    grid.spacing[perm[a]] = file_spacing[a];
  }
  grid.nz = canon[2];
  grid.ny = canon[1];
  grid.nx = canon[0];
  grid.compressed = compressed;
  grid.decoded = decoded;
  check(grid);
}

// The writers index img.vol through perm, so perm must be a permutation of 0 to 2, and each
// canonical size must equal the file size it maps from.
void check_canonical_grid(const NiftiImage& img, const std::string& path) {
  const int64_t canon[3] = {img.vol.nx, img.vol.ny, img.vol.nz};
  bool seen[3] = {false, false, false};
  for (int a = 0; a < 3; ++a) {
    const int32_t p = img.perm[a];
    if (p < 0 || p > 2 || seen[p] || canon[p] != img.orig_dims[a]) {
      throw std::runtime_error("image grid does not match its file sizes: " + path);
    }
    seen[p] = true;
  }
}

// The templates are defined in this file, so other files can use them only for the eight element
// types instantiated here, which are the ones copy_voxels dispatches on.
#define VELOR_TO_CANONICAL(T)                                                                   \
  template void copy_reorient_to_canonical<T>(const T*, int64_t, int64_t, int64_t,              \
                                              const AxisPerm&, const AxisSign&, Volume&);       \
  template void copy_reorient_bytes_to_canonical<T>(const uint8_t*, int64_t, int64_t, int64_t, \
                                                    const AxisPerm&, const AxisSign&, Volume&);
VELOR_TO_CANONICAL(int8_t)
VELOR_TO_CANONICAL(uint8_t)
VELOR_TO_CANONICAL(int16_t)
VELOR_TO_CANONICAL(uint16_t)
VELOR_TO_CANONICAL(int32_t)
VELOR_TO_CANONICAL(uint32_t)
VELOR_TO_CANONICAL(float)
VELOR_TO_CANONICAL(double)
#undef VELOR_TO_CANONICAL

template void copy_reorient_range_from_canonical<uint8_t, uint8_t>(
    const uint8_t*, int64_t, int64_t, int64_t, int64_t, int64_t, const AxisPerm&, const AxisSign&,
    int64_t, int64_t, uint8_t*);
template void copy_reorient_range_from_canonical<float, float>(const float*, int64_t, int64_t,
                                                               int64_t, int64_t, int64_t,
                                                               const AxisPerm&, const AxisSign&,
                                                               int64_t, int64_t, float*);
// Whole-volume forms, for the same byte-label and float-probability pairs that the writers use
// with the range copy.
template void copy_reorient_from_canonical<uint8_t, uint8_t>(const uint8_t*, int64_t, int64_t,
                                                             int64_t, int64_t, int64_t, int64_t,
                                                             const AxisPerm&, const AxisSign&,
                                                             uint8_t*);
template void copy_reorient_from_canonical<float, float>(const float*, int64_t, int64_t, int64_t,
                                                         int64_t, int64_t, int64_t,
                                                         const AxisPerm&, const AxisSign&, float*);

}  // namespace velor
