// Post-processing kernels and output assembly: labels or probabilities on the output grid.
#include "app/korvex_output.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "app/velor_log.h"
#include "io/huge_pages.h"
#include "io/jnifti_io.h"
#include "io/nifti_io.h"

namespace velor {
namespace {

constexpr int64_t kSpmTable = 18;  // classes covered by VELOR18_TO_SPM6
constexpr int64_t kCopyBlock = int64_t{1} << 18;  // floats per piece of a parallel copy

// Label of one voxel whose C scores lie `stride` apart.
inline uint8_t voxel_label(const float* x, int64_t stride, int64_t classes, bool spm) {
  // A non-positive class count returns label 0 without reading any score.
  if (classes <= 0) return 0;
  int64_t best = 0;
  float m = x[0];
  for (int64_t c = 1; c < classes; ++c) {
    const float v = x[c * stride];
    // The strict comparison keeps the lowest class index on ties, so equal scores label as the
    // earlier class.
    if (v > m) {
      m = v;
      best = c;
    }
  }
  if (!spm) return static_cast<uint8_t>(best);
  float bins[6] = {0, 0, 0, 0, 0, 0};
  const int64_t merged = std::min(classes, kSpmTable);
  // Each class adds exp(score - max) to its SPM bin. These are unnormalised softmax terms, which
  // is enough because only the largest bin is needed. Subtracting the maximum keeps every term at
  // or below 1. Classes past the 18-entry table are ignored.
  for (int64_t c = 0; c < merged; ++c) bins[VELOR18_TO_SPM6[c]] += std::exp(x[c * stride] - m);
  int bin = 0;
  // Ties between bins resolve to the lower bin index.
  for (int k = 1; k < 6; ++k)
    if (bins[k] > bins[bin]) bin = k;
  return static_cast<uint8_t>(bin);
}

}  // namespace

// Scores are channel-major: channel c of voxel i sits at i + c*n. Each iteration touches only its
// own voxel's column, so the parallel loop has no shared writes. Non-positive class counts leave
// the scores as they are.
void softmax_kernel(float* scores, int64_t n, int64_t classes, float g, bool spm) {
#pragma omp parallel for schedule(static)
  for (int64_t i = 0; i < n; ++i) {
    float* x = scores + i;
    if (classes >= 2) {
      float m = x[0];
      for (int64_t c = 1; c < classes; ++c) m = std::max(m, x[c * n]);
      float sum = 0.0f;
      for (int64_t c = 0; c < classes; ++c) {
        // The difference is formed first so that a large score times 1/T never
        // overflows into inf - inf.
        const float e = std::exp((x[c * n] - m) * g);
        x[c * n] = e;
        sum += e;
      }
      // The sum is at least 1, because the maximum channel contributes exp(0) = 1.
      const float inv = 1.0f / sum;
      for (int64_t c = 0; c < classes; ++c) x[c * n] *= inv;
    } else if (classes == 1) {
      // With one class, its probability is exactly 1 whatever the score.
      x[0] = 1.0f;
    }
    if (spm) {
      float sums[6] = {0, 0, 0, 0, 0, 0};
      const int64_t merged = std::min(classes, kSpmTable);
      for (int64_t c = 0; c < merged; ++c) sums[VELOR18_TO_SPM6[c]] += x[c * n];
      // All six sums are gathered before any channel is overwritten, so the in-place write is
      // consistent. This needs at least six channels, which assemble_output checks. Channels from
      // 6 on keep their unmerged probabilities.
      for (int k = 0; k < 6; ++k) x[k * n] = sums[k];
    }
  }
}

// The labels come from the raw scores, with no temperature applied.
void label_kernel(const float* scores, int64_t n, int64_t classes, bool spm, uint8_t* labels) {
#pragma omp parallel for schedule(static)
  for (int64_t i = 0; i < n; ++i) labels[i] = voxel_label(scores + i, n, classes, spm);
}

void label_kernel_box(const float* scores, const std::array<int64_t, 3>& score_dims,
                      int64_t classes, bool spm, const std::array<Range, 3>& box,
                      const std::array<int64_t, 3>& full_dims, uint8_t* labels) {
  // box[0], box[1] and box[2] are the z, y and x ranges on the full grid. The box must fit inside
  // the score tensor, since score voxels are read at box offsets.
  const int64_t rows_y = box[1].hi - box[1].lo;
  const int64_t rows_z = box[0].hi - box[0].lo;
  if (rows_y <= 0 || rows_z <= 0 || box[2].hi <= box[2].lo) return;
  const int64_t stride = score_dims[0] * score_dims[1] * score_dims[2];
#pragma omp parallel for schedule(static)
  // The z and y rows of the box are flattened into one parallel index. For example, with rows_y =
  // 4, r = 9 gives z = lo_z + 2 and y = lo_y + 1. Full-grid labels outside the box are not
  // touched, so the caller must prefill them.
  for (int64_t r = 0; r < rows_z * rows_y; ++r) {
    const int64_t z = box[0].lo + r / rows_y;
    const int64_t y = box[1].lo + r % rows_y;
    const float* src =
        scores + ((z - box[0].lo) * score_dims[1] + (y - box[1].lo)) * score_dims[2];
    uint8_t* dst = labels + (z * full_dims[1] + y) * full_dims[2];
    for (int64_t x = box[2].lo; x < box[2].hi; ++x)
      dst[x] = voxel_label(src + (x - box[2].lo), stride, classes, spm);
  }
}

NiftiImage upsampled_image(const NiftiImage& image, const std::array<int64_t, 3>& full, float s) {
  NiftiImage out;
  out.vol.nz = full[0];
  out.vol.ny = full[1];
  out.vol.nx = full[2];
  const auto& a = image.canonical_affine;
  std::array<float, 16> m{};
  // Each affine column c is scaled by f = s / spacing[c]. The origin moves by half the voxel-size
  // change so that the grid corners still line up. For example, with 1 mm spacing and s = 0.75, f
  // = 0.75 and the shift is -0.125 of an old voxel column. New voxel 0 is then centred 0.375 new
  // voxels inside the old corner.
  for (int r = 0; r < 3; ++r) {
    float shift = 0.0f;
    for (int c = 0; c < 3; ++c) {
      const float f = s / image.spacing[c];
      m[r * 4 + c] = a[r * 4 + c] * f;
      shift += 0.5f * a[r * 4 + c] * (f - 1.0f);
    }
    m[r * 4 + 3] = shift + a[r * 4 + 3];
  }
  m[15] = 1.0f;
  out.affine = m;
  out.canonical_affine = m;
  out.spacing = {s, s, s};
  out.perm = {0, 1, 2};
  out.flip = {1, 1, 1};
  // orig_dims is stored in X, Y, Z order, the reverse of full.
  out.orig_dims = {full[2], full[1], full[0]};
  out.datatype = 0;
  return out;
}

namespace {

void log_tpm(const OutputSpec& spec) {
  // The temperature is logged only when it differs from 1.
  if (spec.temperature == 1.0f)
    log_tag("tpm", "softmax over %ld classes", static_cast<long>(spec.classes));
  else
    log_tag("tpm", "softmax over %ld classes  T=%.3f", static_cast<long>(spec.classes),
            static_cast<double>(spec.temperature));
  if (spec.cls == ClassSet::spm6) log_cont("merge -> SPM6 (GM, WM, CSF, Bone, Soft, Air)");
}

// The K-channel map of the full grid `full` (Z, Y, X): inside `box` channel k holds
// channel k of `src` (sizes `sdims`, box voxel (z, y, x) read at (z - lo_z, y - lo_y,
// x - lo_x)); outside it channel `fill` is 1 and the others 0. Every voxel is written
// once, plane by plane on all threads.
std::vector<float> paste_probs(const float* src, const std::array<int64_t, 3>& sdims,
                               const std::array<Range, 3>& box, const std::array<int64_t, 3>& full,
                               int64_t channels, int64_t fill) {
  const int64_t Y = full[1], X = full[2];
  const int64_t plane = Y * X, ns = sdims[0] * sdims[1] * sdims[2];
  std::vector<float> probs = zero_floats(static_cast<size_t>(channels * full[0] * plane));
  // x0 and x1 clip the box's x range to the grid and keep x1 >= x0, so the copy length is never
  // negative.
  const int64_t x0 = std::min(box[2].lo, X), x1 = std::max(x0, std::min(box[2].hi, X));
#pragma omp parallel for schedule(static)
  // p walks channel-major planes: p = k * Z + z. Each plane belongs to one iteration, so the
  // threads never write the same memory.
  for (int64_t p = 0; p < channels * full[0]; ++p) {
    const int64_t k = p / full[0], z = p % full[0];
    // Planes skipped here are never written and keep their initial contents from zero_floats.
    if (k != fill && (z < box[0].lo || z >= box[0].hi || x1 == x0)) continue;  // all zero
    const float bg = k == fill ? 1.0f : 0.0f;
    float* out = probs.data() + p * plane;
    for (int64_t y = 0; y < Y; ++y) {
      float* row = out + y * X;
      if (z < box[0].lo || z >= box[0].hi || y < box[1].lo || y >= box[1].hi) {
        if (k == fill) std::fill_n(row, X, bg);
        continue;
      }
      // On box rows, the fill channel gets 1 on both sides of the copied x span.
      if (k == fill) {
        std::fill(row, row + x0, bg);
        std::fill(row + x1, row + X, bg);
      }
      std::memcpy(row + x0,
                  src + k * ns + ((z - box[0].lo) * sdims[1] + (y - box[1].lo)) * sdims[2],
                  sizeof(float) * static_cast<size_t>(x1 - x0));
    }
  }
  return probs;
}

// Gives the pages past v's size back to the system; v keeps its capacity.
void release_tail(std::vector<float>& v) {
  const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  // lo rounds the end of the used elements up to a page boundary, and hi rounds the end of the
  // capacity down. Only whole pages lying entirely in the unused tail are released. For example,
  // with 4096-byte pages, a used end at 0x1010 gives lo = 0x2000.
  const uintptr_t lo = (reinterpret_cast<uintptr_t>(v.data() + v.size()) + page - 1) & ~(page - 1);
  const uintptr_t hi = reinterpret_cast<uintptr_t>(v.data() + v.capacity()) & ~(page - 1);
  if (hi > lo) madvise(reinterpret_cast<void*>(lo), hi - lo, MADV_DONTNEED);
}

// The C class maps of the scores resampled back to the crop grid (zc, yc, xc),
// [c][z][y][x]; the scores are consumed. Each class goes through one scratch copy of
// its map. When the crop grid is no larger than the network grid the results take
// the scores' own memory: class c lands on [c*nc, (c+1)*nc), over channels that are
// already copied out, since (c+1)*nc <= (c+1)*ns.
std::vector<float> resample_back(LogitTensor&& scores, int64_t C, int64_t zc, int64_t yc,
                                 int64_t xc) {
  const int64_t nc = zc * yc * xc;
  const int64_t ns = scores.nz * scores.ny * scores.nx;
  const bool in_place = nc <= ns;
  std::vector<float> back;
  // A separate buffer is needed only when the crop grid has more voxels than the network grid.
  if (!in_place) back = zero_floats(static_cast<size_t>(C * nc));
  float* dst = in_place ? scores.data.data() : back.data();
  Volume scratch;
  scratch.nz = scores.nz;
  scratch.ny = scores.ny;
  scratch.nx = scores.nx;
  scratch.data = zero_floats(static_cast<size_t>(ns));
  // Class c's scores are copied to scratch before resampling, because in place its output range
  // [c*nc, (c+1)*nc) may overlap its own source [c*ns, (c+1)*ns).
  for (int64_t c = 0; c < C; ++c) {
    const float* from = scores.data.data() + c * ns;
    float* to = scratch.data.data();
#pragma omp parallel for schedule(static)
    // The copy is split into kCopyBlock-float pieces so the threads can share it. The last piece
    // takes the remainder ns - b.
    for (int64_t b = 0; b < ns; b += kCopyBlock)
      std::memcpy(to + b, from + b, sizeof(float) * static_cast<size_t>(std::min(kCopyBlock, ns - b)));
    resample_trilinear_into(scratch, zc, yc, xc, dst + c * nc);
  }
  if (in_place) {
    // The score buffer becomes the result, shrinks to C*nc floats without reallocating, and its
    // unused tail pages are handed back.
    back.swap(scores.data);
    back.resize(static_cast<size_t>(C * nc));
    release_tail(back);
  }
  // Resetting scores frees the score buffer in the out-of-place case and leaves the caller's
  // tensor empty either way.
  scores = LogitTensor();
  return back;
}

void assemble_default(const NiftiImage& image, const std::array<Range, 3>& bbox,
                      LogitTensor&& scores, const OutputSpec& spec, int64_t fill,
                      AssembledOutput& out) {
  const int64_t C = spec.classes;
  const int64_t zc = bbox[0].hi - bbox[0].lo, yc = bbox[1].hi - bbox[1].lo,
                xc = bbox[2].hi - bbox[2].lo;
  const int64_t nc = zc * yc * xc;
  const int64_t ns = scores.nz * scores.ny * scores.nx;
  // This guards every later read of C channels of ns floats.
  if (static_cast<int64_t>(scores.data.size()) < C * ns)
    throw std::runtime_error("class scores hold fewer channels than the class count");
  std::vector<float> back = resample_back(std::move(scores), C, zc, yc, xc);

  const int64_t Y = image.vol.ny, X = image.vol.nx;
  // dst_row gives the full-grid index of crop row (z, y), offset by the bbox corner. The bbox must
  // lie inside the image grid.
  auto dst_row = [&](int64_t z, int64_t y) {
    return ((bbox[0].lo + z) * Y + bbox[1].lo + y) * X + bbox[2].lo;
  };
  const bool spm = spec.cls == ClassSet::spm6;
  const int64_t full = image.vol.nz * Y * X;
  if (!spec.tpm) {
    std::vector<uint8_t> crop;
    io::resize_huge(crop, static_cast<size_t>(nc), uint8_t{0});
    label_kernel(back.data(), nc, C, spm, crop.data());
    // Swapping with an empty vector frees the resampled scores before the full label volume is
    // allocated.
    std::vector<float>().swap(back);
    io::resize_huge(out.labels, static_cast<size_t>(full), static_cast<uint8_t>(fill));
    for (int64_t z = 0; z < zc; ++z)
      for (int64_t y = 0; y < yc; ++y)
        std::memcpy(out.labels.data() + dst_row(z, y), crop.data() + (z * yc + y) * xc,
                    static_cast<size_t>(xc));
    return;
  }
  log_tpm(spec);
  // Softmax and the paste use the crop size nc, since back now lives on the crop grid.
  softmax_kernel(back.data(), nc, C, 1.0f / spec.temperature, spm);
  out.probs = paste_probs(back.data(), {zc, yc, xc}, bbox, {image.vol.nz, Y, X}, spec.channels,
                          fill);
}

void assemble_upsampled(const NiftiImage& image, const std::array<Range, 3>& bbox,
                        LogitTensor&& scores, const OutputSpec& spec, int64_t fill,
                        AssembledOutput& out) {
  const float s = spec.spacing;
  // image.spacing is indexed X, Y, Z, so it is reversed to match the Z, Y, X dimensions.
  const std::array<int64_t, 3> full =
      compute_new_shape({image.vol.nz, image.vol.ny, image.vol.nx},
                        {image.spacing[2], image.spacing[1], image.spacing[0]}, {s, s, s});
  const std::array<int64_t, 3> sdims{scores.nz, scores.ny, scores.nx};
  std::array<Range, 3> box{};
  for (int a = 0; a < 3; ++a) {
    const double sp = image.spacing[2 - a];
    // The crop corner is converted from image voxels to output voxels. For example, lo = 40 at 1
    // mm with s = 0.75 gives round(53.33) = 53.
    box[a].lo = std::llround(static_cast<double>(bbox[a].lo) * sp / static_cast<double>(s));
    // The box spans the score tensor's own size, one score voxel per output voxel, clipped to the
    // output grid.
    box[a].hi = std::min(box[a].lo + sdims[a], full[a]);
  }
  log_tag("upsample", "full canonical at %.3f mm  (Z,Y,X) (%ld,%ld,%ld)  bbox lo (%ld,%ld,%ld)",
          static_cast<double>(s), static_cast<long>(full[0]), static_cast<long>(full[1]),
          static_cast<long>(full[2]), static_cast<long>(box[0].lo), static_cast<long>(box[1].lo),
          static_cast<long>(box[2].lo));
  out.upsampled = true;
  out.grid = upsampled_image(image, full, s);

  const int64_t C = spec.classes;
  const int64_t ns = sdims[0] * sdims[1] * sdims[2];
  if (static_cast<int64_t>(scores.data.size()) < C * ns)
    throw std::runtime_error("class scores hold fewer channels than the class count");
  const bool spm = spec.cls == ClassSet::spm6;
  const int64_t nfull = full[0] * full[1] * full[2];
  if (!spec.tpm) {
    io::resize_huge(out.labels, static_cast<size_t>(nfull), static_cast<uint8_t>(fill));
    // Only the box is labelled. The rest of the grid keeps the fill label written just before.
    label_kernel_box(scores.data.data(), sdims, C, spm, box, full, out.labels.data());
    scores = LogitTensor();
    return;
  }
  log_tpm(spec);
  // The softmax runs in place on the network-grid scores, which are then pasted and released.
  softmax_kernel(scores.data.data(), ns, C, 1.0f / spec.temperature, spm);
  out.probs = paste_probs(scores.data.data(), sdims, box, full, spec.channels, fill);
  scores = LogitTensor();
}

}  // namespace

AssembledOutput assemble_output(const NiftiImage& image, const std::array<Range, 3>& bbox,
                                LogitTensor&& scores, const OutputSpec& spec) {
  const bool spm = spec.cls == ClassSet::spm6;
  // The SPM merge writes channels 0 to 5 and fills channel 5, so both the class count and, for
  // probability maps, the channel count must reach 6.
  if (spm && (spec.classes < 6 || (spec.tpm && spec.channels < 6)))
    throw std::runtime_error("the SPM merge needs at least 6 class channels (have " +
                             std::to_string(spec.classes) + " classes, " +
                             std::to_string(spec.channels) + " output channels)");
  if (spec.classes < 1) throw std::runtime_error("no class channels to post-process");
  // More channels than classes would make the paste read past the score channels.
  if (spec.tpm && spec.channels > spec.classes)
    throw std::runtime_error("the probability map has more channels than the model has classes");
  // In SPM mode, background is bin 5, the bin that the table gives class 0. Otherwise background
  // is class or channel 0.
  const int64_t fill = spm ? 5 : 0;
  AssembledOutput out;
  if (spec.upsample)
    assemble_upsampled(image, bbox, std::move(scores), spec, fill, out);
  else
    assemble_default(image, bbox, std::move(scores), spec, fill, out);
  return out;
}

void write_output(const std::string& path, const std::string& format, const NiftiImage& image,
                  const AssembledOutput& out, const OutputSpec& spec, bool shuffle) {
  // Only "nii" goes to the NIfTI writers. Any other format string is passed to the JNIfTI writers
  // unchanged. Probability maps read out.probs, and labels read out.labels.
  if (format == "nii") {
    if (spec.tpm)
      save_nifti_tpm(path, image, out.probs.data(), spec.channels);
    else
      save_nifti_labels(path, image, out.labels.data());
  } else {
    if (spec.tpm)
      save_jnifti_tpm(path, image, out.probs.data(), spec.channels, format, spec.cls, shuffle);
    else
      save_jnifti_labels(path, image, out.labels.data(), format, spec.cls,
                         static_cast<int>(spec.classes));
  }
}

}  // namespace velor
