// Reorientation between a file's voxel grid and the canonical RAS grid.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>

#include "io/records.h"

namespace velor {

// A loaded image on the canonical grid, with what the writers need to restore
// the file grid and its orientation.
struct NiftiImage {
  Volume vol;                              // canonical voxels, (Z, Y, X), X fastest
  std::array<float, 16> affine{};          // file grid voxel-to-world, row-major
  std::array<float, 16> canonical_affine{};  // canonical grid voxel-to-world, row-major
  std::array<float, 3> spacing{};          // canonical voxel size in mm, (X, Y, Z)
  std::array<int32_t, 3> perm{0, 1, 2};    // per file axis: the canonical axis it becomes
  std::array<int32_t, 3> flip{1, 1, 1};    // per canonical axis: -1 where it runs against its file axis
  std::array<int64_t, 3> orig_dims{};      // file grid sizes (i, j, k)
  int32_t datatype = 0;                    // NIfTI datatype code of the input, 0 for JNIfTI
  std::string warning;                     // what the reader ignored, for the log; empty when nothing
};

// Per file axis (i, j, k): the canonical axis it becomes (0 X, 1 Y, 2 Z) and
// +1/-1 whether it runs along or against that axis.
using AxisPerm = std::array<int32_t, 3>;
using AxisSign = std::array<int32_t, 3>;

// Derives perm and sign from the largest entry of each affine column among the
// world rows not yet taken. Throws std::runtime_error naming `path` when a
// column has no usable (non-NaN) entry left.
void axes_to_canonical(const std::array<float, 16>& affine, AxisPerm& perm, AxisSign& sign,
                       const std::string& path);

// The voxel-to-world matrix of the canonical grid; dims are the file sizes (i, j, k).
std::array<float, 16> canonicalize_affine(const std::array<float, 16>& affine, const AxisPerm& perm,
                                          const AxisSign& sign, const std::array<int64_t, 3>& dims);

// Copies file-ordered voxels (i fastest, sizes onx, ony, onz) into `out` on the
// canonical grid, converting to float. Instances: int8, uint8, int16, uint16,
// int32, uint32, float, double.
template <typename T>
void copy_reorient_to_canonical(const T* src, int64_t onx, int64_t ony, int64_t onz,
                                const AxisPerm& perm, const AxisSign& sign, Volume& out);

// The same from raw little-endian element bytes that may lie at any alignment.
template <typename T>
void copy_reorient_bytes_to_canonical(const uint8_t* src, int64_t onx, int64_t ony, int64_t onz,
                                      const AxisPerm& perm, const AxisSign& sign, Volume& out);

// Copies a canonical grid (nz, ny, nx) back into file order; dst holds
// onx * ony * onz elements. Instances: <uint8, uint8> and <float, float>.
template <typename S, typename D>
void copy_reorient_from_canonical(const S* src, int64_t nz, int64_t ny, int64_t nx, int64_t onx,
                                  int64_t ony, int64_t onz, const AxisPerm& perm,
                                  const AxisSign& sign, D* dst);

// The file-ordered elements [first, first + count) of that copy, into dst[0, count):
// element (i, j, k) is number (k * ony + j) * onx + i. Instances as above.
template <typename S, typename D>
void copy_reorient_range_from_canonical(const S* src, int64_t ny, int64_t nx, int64_t onx,
                                        int64_t ony, int64_t onz, const AxisPerm& perm,
                                        const AxisSign& sign, int64_t first, int64_t count,
                                        D* dst);

// The lengths of an affine's columns 0, 1 and 2 (rows 0 to 2), in float: the voxel sizes
// of its grid along its axes, whatever their rotation. Of a canonical affine, the canonical
// voxel size (X, Y, Z).
std::array<float, 3> column_lengths(const std::array<float, 16>& affine);

// What a reader hands its check before it decodes or converts an input's voxels: the
// canonical sizes (nz, ny, nx) that the input declares, its canonical voxel size (X, Y, Z,
// mm: the lengths of the affine's columns), and, when its voxels are stored compressed,
// the compressed bytes they are decoded from and the bytes decoding gives (both 0 when
// they are stored plain).
struct DeclaredGrid {
  int64_t nz = 0, ny = 0, nx = 0;
  std::array<float, 3> spacing{};
  uint64_t compressed = 0, decoded = 0;
};

// Called by the readers with what an input declares; may throw to refuse the input.
using DeclaredGridCheck = std::function<void(const DeclaredGrid& grid)>;

// Calls `check` (when set) with the canonical sizes and voxel size of file sizes `dims`
// (i, j, k) under perm, for the file affine `affine` (row-major 4x4), and the compressed
// and decoded byte counts of the voxels.
void check_declared_grid(const DeclaredGridCheck& check, const std::array<float, 16>& affine,
                         const AxisPerm& perm, const std::array<int64_t, 3>& dims,
                         uint64_t compressed = 0, uint64_t decoded = 0);

// Gathers the per-file-axis signs of an image: sign[a] = flip[perm[a]].
AxisSign gathered_signs(const NiftiImage& img);

// Throws std::runtime_error naming `path` unless perm is a permutation and the
// sizes of img.vol are the file sizes orig_dims permuted by it.
void check_canonical_grid(const NiftiImage& img, const std::string& path);

}  // namespace velor
