// NIfTI-1 single-file images: header parsing, affine, typed voxel read, label and probability writers.
#include "io/nifti_io.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <functional>
#include <stdexcept>

#include "io/codec.h"
#include "io/file_bytes.h"
#include "io/huge_pages.h"

namespace velor {

namespace {

constexpr size_t kHeaderSize = 348;
constexpr size_t kDataStart = 352;
// Enough decoded bytes to hold the header whatever block the stream starts with.
constexpr size_t kHeaderPrefix = kHeaderSize + (64u << 10) + 1024;

template <typename T>
T get(const uint8_t* b, size_t off) {
  T v;
  std::memcpy(&v, b + off, sizeof(T));
  return v;
}

template <typename T>
void put(std::vector<uint8_t>& b, size_t off, T v) {
  std::memcpy(b.data() + off, &v, sizeof(T));
}

// NIfTI-1 method 2: rotation from the quaternion, scaled by the voxel sizes.
void quaternion_affine(const uint8_t* h, std::array<float, 16>& a) {
  double b = get<float>(h, 256), c = get<float>(h, 260), d = get<float>(h, 264);
  double qa;
  const double bcd = b * b + c * c + d * d;
  if (1.0 - bcd < 1e-7) {
    const double s = 1.0 / std::sqrt(bcd);
    b *= s;
    c *= s;
    d *= s;
    qa = 0.0;
  } else {
    qa = std::sqrt(1.0 - bcd);
  }
  auto positive_or_one = [](float v) { return v > 0.0f ? static_cast<double>(v) : 1.0; };
  const double dx = positive_or_one(get<float>(h, 80));
  const double dy = positive_or_one(get<float>(h, 84));
  double dz = positive_or_one(get<float>(h, 88));
  if (get<float>(h, 76) < 0.0f) dz = -dz;
  const double r[3][3] = {
      {qa * qa + b * b - c * c - d * d, 2 * (b * c - qa * d), 2 * (b * d + qa * c)},
      {2 * (b * c + qa * d), qa * qa + c * c - b * b - d * d, 2 * (c * d - qa * b)},
      {2 * (b * d - qa * c), 2 * (c * d + qa * b), qa * qa + d * d - b * b - c * c}};
  const double scale[3] = {dx, dy, dz};
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) a[4 * i + j] = static_cast<float>(r[i][j] * scale[j]);
  }
  a[3] = get<float>(h, 268);
  a[7] = get<float>(h, 272);
  a[11] = get<float>(h, 276);
}

std::array<float, 16> file_affine(const uint8_t* h) {
  std::array<float, 16> a{};
  a[15] = 1.0f;
  if (get<int16_t>(h, 254) > 0) {
    for (int i = 0; i < 12; ++i) a[i] = get<float>(h, 280 + 4 * i);
  } else if (get<int16_t>(h, 252) > 0) {
    quaternion_affine(h, a);
  } else {
    a[0] = get<float>(h, 80);
    a[5] = get<float>(h, 84);
    a[10] = get<float>(h, 88);
  }
  return a;
}

// Element size of an accepted datatype code, 0 for any other code.
int64_t element_size(int16_t datatype) {
  switch (datatype) {
    case 2: case 256: return 1;
    case 4: case 512: return 2;
    case 8: case 768: case 16: return 4;
    case 64: return 8;
    default: return 0;
  }
}

void copy_voxels(int16_t datatype, const uint8_t* src, const std::array<int64_t, 3>& d,
                 const AxisPerm& perm, const AxisSign& sign, Volume& out) {
  switch (datatype) {
    case 2: copy_reorient_bytes_to_canonical<uint8_t>(src, d[0], d[1], d[2], perm, sign, out); break;
    case 256: copy_reorient_bytes_to_canonical<int8_t>(src, d[0], d[1], d[2], perm, sign, out); break;
    case 4: copy_reorient_bytes_to_canonical<int16_t>(src, d[0], d[1], d[2], perm, sign, out); break;
    case 512: copy_reorient_bytes_to_canonical<uint16_t>(src, d[0], d[1], d[2], perm, sign, out); break;
    case 8: copy_reorient_bytes_to_canonical<int32_t>(src, d[0], d[1], d[2], perm, sign, out); break;
    case 768: copy_reorient_bytes_to_canonical<uint32_t>(src, d[0], d[1], d[2], perm, sign, out); break;
    case 16: copy_reorient_bytes_to_canonical<float>(src, d[0], d[1], d[2], perm, sign, out); break;
    case 64: copy_reorient_bytes_to_canonical<double>(src, d[0], d[1], d[2], perm, sign, out); break;
  }
}

// What a single-file reader tells the user of a .hdr/.img pair: how to convert it.
const char kPairHelp[] = "; korvex reads single-file NIfTI-1 (.nii) only: convert the .hdr/.img pair to .nii";

// Voxel data that do not lie inside the file: those of a two-file header lie in its .img.
[[noreturn]] void truncated(const uint8_t* h, const std::string& path) {
  if (std::memcmp(h + 344, "ni1", 3) == 0) {
    throw std::runtime_error(path + ": a two-file NIfTI-1 header (magic \"ni1\"), whose voxels lie in a .img file" +
                             kPairHelp);
  }
  throw std::runtime_error("NIfTI file truncated: data extends past EOF");
}

// Byte offset of the voxel data (its whole bytes; 0 means right after the 4 extension
// bytes); the largest value when it lies beyond any file.
uint64_t data_offset(float vox_offset, const std::string& path) {
  if (!std::isfinite(vox_offset) || vox_offset < 0.0f) {
    throw std::runtime_error("invalid NIfTI vox_offset " + std::to_string(vox_offset) + ": " +
                             path);
  }
  const double whole = std::trunc(static_cast<double>(vox_offset));
  if (whole >= 18446744073709551616.0) return ~uint64_t(0);
  const uint64_t off = static_cast<uint64_t>(whole);
  return off == 0 ? kDataStart : off;
}

// A non-finite slope counts as 0, "no scaling", as other readers treat it.
bool scaling_applies(float slope, float inter) {
  return std::isfinite(slope) && slope != 0.0f && !(slope == 1.0f && inter == 0.0f);
}

void check_spacing(const std::array<float, 3>& spacing, const std::string& path) {
  for (float s : spacing) {
    if (!(std::isfinite(s) && s > 0.0f)) {
      throw std::runtime_error("voxel size must be positive and finite: " + path);
    }
  }
}

// The header checks in the order users see their messages; returns the sizes along
// i, j, k. Images of more than three dimensions are read only when every size past
// the third is at most 1.
std::array<int64_t, 3> checked_dims(const uint8_t* h, size_t size, const std::string& path) {
  if (size < kHeaderSize) {
    throw std::runtime_error("file too short to contain a NIfTI-1 header: " + path);
  }
  const int32_t sizeof_hdr = get<int32_t>(h, 0);
  if (sizeof_hdr != 348) {
    // A NIfTI-2 header (540 bytes, in either byte order) is named for what it is, and
    // only a size of 348 read in the other byte order makes a byte-swapped NIfTI-1 one.
    constexpr int32_t kNifti2 = 540, kNifti2Swapped = 0x1C020000, kSwapped = 0x5C010000;
    const std::string size = "sizeof_hdr=" + std::to_string(sizeof_hdr);
    if (sizeof_hdr == kNifti2 || sizeof_hdr == kNifti2Swapped) {
      throw std::runtime_error(path + ": " + (sizeof_hdr == kNifti2 ? "" : "byte-swapped ") + "NIfTI-2 file (" +
                               size + "); korvex reads NIfTI-1 only");
    }
    if (sizeof_hdr == kSwapped) {
      // Without any magic it is the Analyze 7.5 header NIfTI-1 extends, written big-endian.
      if (get<int32_t>(h, 344) == 0) {
        throw std::runtime_error(path + ": a big-endian Analyze 7.5 header (" + size +
                                 ", 348 byte-swapped, with no NIfTI-1 magic)" + kPairHelp);
      }
      throw std::runtime_error("byte-swapped NIfTI not supported (" + size + "): " + path);
    }
    throw std::runtime_error("not a NIfTI-1 file (" + size + ", not 348): " + path);
  }
  if (!(std::memcmp(h + 344, "n+1", 3) == 0 || std::memcmp(h + 344, "ni1", 3) == 0)) {
    // A header of NIfTI-1's size without any magic is the Analyze 7.5 header it extends.
    if (get<int32_t>(h, 344) == 0) {
      throw std::runtime_error(path + ": an Analyze 7.5 header (sizeof_hdr=348 with no NIfTI-1 magic)" + kPairHelp);
    }
    throw std::runtime_error("not a NIfTI-1 image (bad magic): " + path);
  }
  int16_t dim[8];
  for (int i = 0; i < 8; ++i) dim[i] = get<int16_t>(h, 40 + 2 * i);
  if (dim[0] < 3) throw std::runtime_error("NIfTI must be at least 3D: " + path);
  if (dim[0] > 7) {
    throw std::runtime_error("NIfTI dim[0]=" + std::to_string(dim[0]) +
                             " not supported (at most 7 dimensions); use a 3D volume");
  }
  if (dim[0] != 3 && dim[4] > 1) {
    throw std::runtime_error("4D NIfTI not supported; use a 3D volume");
  }
  for (int i = dim[0]; i > 4; --i) {
    if (dim[i] > 1) {
      throw std::runtime_error(std::to_string(i) + "D NIfTI not supported; use a 3D volume");
    }
  }
  for (int i = 1; i <= 3; ++i) {
    if (dim[i] < 0) {
      throw std::runtime_error("NIfTI dimension " + std::to_string(i) + " is negative (" +
                               std::to_string(dim[i]) + "): " + path);
    }
  }
  return {dim[1], dim[2], dim[3]};
}

// What a checked header says about its image.
struct Layout {
  std::array<int64_t, 3> dims;
  std::array<float, 16> affine;
  AxisPerm perm{0, 1, 2};
  AxisSign sign{1, 1, 1};
  uint64_t offset = 0;          // first byte of the voxel data
  uint64_t bytes_per_voxel = 0;  // bitpix / 8
};

uint64_t voxel_count(const std::array<int64_t, 3>& dims) {
  return static_cast<uint64_t>(dims[0] * dims[1] * dims[2]);
}

// The end of the voxel data the header declares, by bitpix or by the datatype's size
// whichever is larger, saturating instead of wrapping.
uint64_t declared_end(const uint8_t* h, const Layout& l) {
  const uint64_t per_voxel =
      std::max<uint64_t>(l.bytes_per_voxel, element_size(get<int16_t>(h, 70)));
  const uint64_t bytes = per_voxel * voxel_count(l.dims);  // at most 4095 x 32767^3: no wrap
  const uint64_t end = l.offset + bytes;
  return end < l.offset ? ~uint64_t(0) : end;
}

// The header's layout, checked, handed to `check` with the `compressed` bytes it is decoded
// from (0 for a file read as it is).
Layout read_layout(const uint8_t* h, size_t size, const std::string& path,
                   const DeclaredGridCheck& check, uint64_t compressed = 0) {
  Layout l;
  l.dims = checked_dims(h, size, path);
  l.affine = file_affine(h);
  axes_to_canonical(l.affine, l.perm, l.sign, path);
  l.offset = data_offset(get<float>(h, 108), path);
  const int16_t bitpix = get<int16_t>(h, 72);
  l.bytes_per_voxel = bitpix > 0 ? static_cast<uint64_t>(bitpix / 8) : 0;
  check_declared_grid(check, l.affine, l.perm, l.dims, compressed,
                      compressed == 0 ? 0 : declared_end(h, l));
  return l;
}

// Supplies `bytes` bytes of a source from `offset` on; both lie inside the source.
using DataFetch = std::function<const uint8_t*(uint64_t offset, uint64_t bytes)>;

// Reads the image from its header `h` (the first min(size, 352) bytes of its uncompressed
// bytes) and the declared voxel range that `fetch` supplies; `size` is the length of the
// whole uncompressed source.
NiftiImage read_image(const uint8_t* h, uint64_t size, const DataFetch& fetch, const std::string& path,
                      const DeclaredGridCheck& check) {
  const Layout l = read_layout(h, size, path, check);
  NiftiImage img;
  img.orig_dims = l.dims;
  img.affine = l.affine;
  const int16_t datatype = get<int16_t>(h, 70);
  img.datatype = datatype;

  if (l.offset > size) truncated(h, path);
  const uint64_t avail = size - l.offset;
  const uint64_t nvox = voxel_count(l.dims);
  if (l.bytes_per_voxel > 0 && l.bytes_per_voxel * nvox > avail) truncated(h, path);
  const int64_t esize = element_size(datatype);
  if (esize == 0) {
    throw std::runtime_error("unsupported NIfTI datatype: " + std::to_string(datatype));
  }
  if (static_cast<uint64_t>(esize) * nvox > avail) truncated(h, path);

  img.canonical_affine = canonicalize_affine(img.affine, l.perm, l.sign, img.orig_dims);
  img.spacing = column_lengths(img.canonical_affine);
  check_spacing(img.spacing, path);
  const float slope = get<float>(h, 112);
  const float inter = get<float>(h, 116);
  const bool scale = scaling_applies(slope, inter);
  if (scale && !std::isfinite(inter)) {
    throw std::runtime_error("NIfTI scl_inter is not finite: " + path);
  }

  copy_voxels(datatype, fetch(l.offset, static_cast<uint64_t>(esize) * nvox), img.orig_dims, l.perm,
              l.sign, img.vol);
  if (scale) {
    for (float& v : img.vol.data) v = v * slope + inter;
  }
  img.perm = l.perm;
  for (int a = 0; a < 3; ++a) img.flip[l.perm[a]] = l.sign[a];
  return img;
}

NiftiImage read_buffer(const uint8_t* buf, uint64_t size, const std::string& path,
                       const DeclaredGridCheck& check) {
  return read_image(buf, size, [buf](uint64_t offset, uint64_t) { return buf + offset; }, path, check);
}

// Decodes a gzip-compressed file no further than its header declares: the header is
// decoded and checked first. Decoded bytes past the declared voxels are ignored, and the
// image says so in its warning; a long padding before the voxels is dropped as it is
// decoded. The decoded block is read in place.
NiftiImage read_compressed(std::vector<uint8_t> gz, const std::string& path,
                           const DeclaredGridCheck& check) {
  std::vector<uint8_t> head(kHeaderPrefix);
  const size_t got = io_detail::gzip_decode_prefix(gz.data(), gz.size(), head.data(), head.size());
  uint64_t declared = kHeaderSize;
  uint64_t offset = 0;
  const bool have_header = got >= kHeaderSize;
  if (have_header) {
    const Layout l = read_layout(head.data(), got, path, check, gz.size());
    declared = declared_end(head.data(), l);
    offset = l.offset;
  }
  bool more = false;
  uint64_t first = 0;
  const quorin::zlib::Buffer plain =
      io_detail::gzip_decode_declared(gz.data(), gz.size(), declared, offset, more, first);
  std::vector<uint8_t>().swap(gz);
  // The block holds decoded bytes [first, first + size); the header is the one decoded first.
  const DataFetch fetch = [&](uint64_t off, uint64_t) { return plain.data + (off - first); };
  NiftiImage img = read_image(have_header ? head.data() : plain.data,
                              std::min<uint64_t>(first + plain.size, declared), fetch, path,
                              have_header ? DeclaredGridCheck() : check);
  if (more) {
    img.warning = path + ": gzip data past the declared voxels (byte " + std::to_string(declared) +
                  " on) ignored";
  }
  return img;
}

bool gzip_magic(const uint8_t* b, uint64_t n) { return n >= 2 && b[0] == 0x1F && b[1] == 0x8B; }

// A file named ".gz" that holds neither gzip nor a NIfTI-1 header is named for what it
// is instead of being read as a byte-swapped or short header.
void refuse_misnamed(const uint8_t* b, uint64_t n, const std::string& path) {
  if (path.size() < 3) return;
  std::string end = path.substr(path.size() - 3);
  for (char& c : end) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (end != ".gz" || (n >= kHeaderSize && get<int32_t>(b, 0) == 348)) return;
  const bool zlib = n >= 2 && (b[0] & 0x0F) == 8 && b[0] < 0x80 && (b[0] * 256u + b[1]) % 31 == 0;
  throw std::runtime_error(path + " is not a gzip stream" + (zlib ? " (it holds a zlib stream)" : "") +
                           " although its name ends in .gz");
}

NiftiImage read_bytes(std::vector<uint8_t> buf, const std::string& path, const DeclaredGridCheck& check) {
  if (gzip_magic(buf.data(), buf.size())) return read_compressed(std::move(buf), path, check);
  refuse_misnamed(buf.data(), buf.size(), path);
  return read_buffer(buf.data(), buf.size(), path, check);
}

// A plain file is read no further than its header declares: the header first, then the
// declared voxel range alone.
NiftiImage read_file(const std::string& path, const DeclaredGridCheck& check) {
  const io::InputFile file(path, "failed to open file: " + path, "failed to read file: " + path);
  uint8_t head[kDataStart] = {};
  const uint64_t got = file.read_some(0, kDataStart, head);
  if (gzip_magic(head, got)) return read_compressed(file.read_all(), path, check);
  refuse_misnamed(head, got, path);
  std::vector<uint8_t> voxels;
  const DataFetch fetch = [&](uint64_t offset, uint64_t bytes) {
    io::resize_huge<uint8_t>(voxels, static_cast<size_t>(bytes));
    file.read(offset, bytes, voxels.data());
    return voxels.data();
  };
  return read_image(head, file.size(), fetch, path, check);
}

}  // namespace

// Every refusal names the file: those whose message does not yet get its path added.
NiftiImage parse_nifti_bytes(std::vector<uint8_t> buf, const std::string& path,
                             const DeclaredGridCheck& check) {
  try {
    return read_bytes(std::move(buf), path, check);
  } catch (...) {
    io::rethrow_naming(path);
  }
}

NiftiImage load_nifti_ras(const std::string& path, const DeclaredGridCheck& check) {
  try {
    return read_file(path, check);
  } catch (...) {
    io::rethrow_naming(path);
  }
}

namespace {

constexpr int64_t kMaxHeaderSize = 32767;

void check_header_size(int64_t v, const std::string& path) {
  if (v < 0 || v > kMaxHeaderSize) {
    throw std::runtime_error("size " + std::to_string(v) +
                             " does not fit a NIfTI-1 header (0 to 32767): " + path);
  }
}

// Refuses output whose sizes a NIfTI-1 header cannot hold, before anything is written.
void check_output(const NiftiImage& img, int64_t classes, const std::string& path) {
  for (int64_t d : img.orig_dims) check_header_size(d, path);
  if (classes >= 0) check_header_size(classes, path);
  check_canonical_grid(img, path);
}

// The 348-byte header and 4 zero extension bytes.
std::vector<uint8_t> make_header(const NiftiImage& img, int64_t classes) {
  std::vector<uint8_t> b(kDataStart, 0);
  const bool tpm = classes >= 0;
  put<int32_t>(b, 0, 348);
  const int16_t dim[8] = {static_cast<int16_t>(tpm ? 4 : 3), static_cast<int16_t>(img.orig_dims[0]),
                          static_cast<int16_t>(img.orig_dims[1]),
                          static_cast<int16_t>(img.orig_dims[2]),
                          static_cast<int16_t>(tpm ? classes : 1), 1, 1, 1};
  for (int i = 0; i < 8; ++i) put<int16_t>(b, 40 + 2 * i, dim[i]);
  put<int16_t>(b, 70, tpm ? 16 : 2);
  put<int16_t>(b, 72, tpm ? 32 : 8);
  put<float>(b, 76, -1.0f);
  const auto& a = img.affine;
  const std::array<float, 3> voxel = column_lengths(a);
  for (int c = 0; c < 3; ++c) put<float>(b, 80 + 4 * c, voxel[c]);
  put<float>(b, 92, tpm ? 1.0f : 0.0f);
  put<float>(b, 108, static_cast<float>(kDataStart));
  put<int16_t>(b, 254, 2);
  for (int i = 0; i < 12; ++i) put<float>(b, 280 + 4 * i, a[i]);
  std::memcpy(b.data() + 344, "n+1", 4);
  return b;
}

// The bytes of a written file, made on demand for any range: the header, then the
// `voxels` elements of `esize` bytes that `elements` (first, count, out) puts in file order.
struct FileBytes {
  std::vector<uint8_t> header;
  uint64_t voxels = 0;
  uint64_t esize = 1;  // 1 or 4
  std::function<void(uint64_t first, uint64_t count, uint8_t* out)> elements;

  uint64_t size() const { return kDataStart + voxels * esize; }

  // Bytes [off, off + len) into dst; safe to call from several threads at once.
  void copy(uint64_t off, uint64_t len, uint8_t* dst) const {
    if (off < kDataStart) {
      const uint64_t h = std::min<uint64_t>(len, kDataStart - off);
      std::memcpy(dst, header.data() + off, h);
      off += h, len -= h, dst += h;
    }
    // Elements go through a small aligned block, so that a range may start or end
    // inside one and the destination needs no alignment.
    constexpr uint64_t kBlock = 4096;
    alignas(16) uint8_t staged[kBlock * 4];
    while (len > 0) {
      const uint64_t d = off - kDataStart;
      const uint64_t first = d / esize, skip = d % esize;
      const uint64_t count = std::min(kBlock, (skip + len + esize - 1) / esize);
      elements(first, count, staged);
      const uint64_t take = std::min(len, count * esize - skip);
      std::memcpy(dst, staged + skip, take);
      off += take, len -= take, dst += take;
    }
  }
};

void write_file_bytes(const std::string& path, const uint8_t* bytes, size_t size) {
  io::write_whole_file(path, bytes, size, "failed to open file for writing: " + path,
                              "failed to write file: " + path);
}

// Writes the file, gzip-compressed for a ".gz" name. The compressed form is made
// chunk by chunk straight from the voxels; the plain form is filled in parallel.
void finish(const std::string& path, const FileBytes& file) {
  if (gzip_output_name(path)) {
    const quorin::zlib::Producer bytes = [&file](uint64_t off, uint64_t len, uint8_t* dst) {
      file.copy(off, len, dst);
    };
    const quorin::zlib::Buffer gz = io_detail::gzip_encode_from(file.size(), bytes);
    write_file_bytes(path, gz.data, gz.size);
    return;
  }
  std::vector<uint8_t> plain;
  io::resize_huge<uint8_t>(plain, file.size());
  constexpr int64_t kPiece = int64_t{1} << 22;
  const int64_t pieces = static_cast<int64_t>((file.size() + kPiece - 1) / kPiece);
#pragma omp parallel for schedule(static)
  for (int64_t p = 0; p < pieces; ++p) {
    const uint64_t off = static_cast<uint64_t>(p * kPiece);
    file.copy(off, std::min<uint64_t>(kPiece, file.size() - off), plain.data() + off);
  }
  write_file_bytes(path, plain.data(), plain.size());
}

}  // namespace

void save_nifti_labels(const std::string& path, const NiftiImage& img, const uint8_t* labels) {
  check_output(img, -1, path);
  const auto& d = img.orig_dims;
  FileBytes file;
  file.header = make_header(img, -1);
  file.voxels = static_cast<uint64_t>(d[0] * d[1] * d[2]);
  file.esize = 1;
  const AxisSign sign = gathered_signs(img);
  file.elements = [&](uint64_t first, uint64_t count, uint8_t* out) {
    copy_reorient_range_from_canonical<uint8_t, uint8_t>(
        labels, img.vol.ny, img.vol.nx, d[0], d[1], d[2], img.perm, sign,
        static_cast<int64_t>(first), static_cast<int64_t>(count), out);
  };
  finish(path, file);
}

void save_nifti_tpm(const std::string& path, const NiftiImage& img, const float* probs,
                    int64_t classes) {
  if (classes < 0) check_header_size(classes, path);
  check_output(img, classes, path);
  const auto& d = img.orig_dims;
  const uint64_t n = static_cast<uint64_t>(d[0] * d[1] * d[2]);
  const uint64_t canon_n = static_cast<uint64_t>(img.vol.nz * img.vol.ny * img.vol.nx);
  FileBytes file;
  file.header = make_header(img, classes);
  file.voxels = n * static_cast<uint64_t>(classes);
  file.esize = sizeof(float);
  const AxisSign sign = gathered_signs(img);
  // Class c is block c of the data: elements [c * n, (c + 1) * n).
  file.elements = [&](uint64_t first, uint64_t count, uint8_t* bytes) {
    float* out = reinterpret_cast<float*>(bytes);
    while (count > 0) {
      const uint64_t c = first / n, at = first % n, m = std::min(count, n - at);
      copy_reorient_range_from_canonical<float, float>(
          probs + c * canon_n, img.vol.ny, img.vol.nx, d[0], d[1], d[2], img.perm, sign,
          static_cast<int64_t>(at), static_cast<int64_t>(m), out);
      first += m, count -= m, out += m;
    }
  };
  finish(path, file);
}

bool gzip_output_name(const std::string& path) {
  if (path.size() < 3) return false;
  const std::string end = path.substr(path.size() - 3);
  return end == ".gz" || end == ".GZ";
}

}  // namespace velor
