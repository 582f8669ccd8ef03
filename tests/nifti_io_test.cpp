// NIfTI-1 reading, writing and refusal of malformed headers, checked also against nibabel.
#include "io/nifti_io.h"

#include "io/codec.h"
#include "quorin/compress.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <tuple>
#include <vector>

namespace velor {
namespace {

namespace fs = std::filesystem;
const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

// A crafted single-file NIfTI-1 image: header, 4 extension bytes, voxel bytes.
struct Nii {
  std::vector<uint8_t> b = std::vector<uint8_t>(352, 0);
  template <typename T>
  Nii& set(size_t off, T v) {
    if (b.size() < off + sizeof(T)) b.resize(off + sizeof(T), 0);
    std::memcpy(b.data() + off, &v, sizeof(T));
    return *this;
  }
  template <typename T>
  T at(size_t off) const {
    T v;
    std::memcpy(&v, b.data() + off, sizeof(T));
    return v;
  }
  Nii& dims(std::vector<int16_t> d) {
    for (size_t i = 0; i < 8; ++i) set<int16_t>(40 + 2 * i, i < d.size() ? d[i] : 1);
    return *this;
  }
  Nii& type(int16_t datatype, int16_t bitpix) { return set<int16_t>(70, datatype).set<int16_t>(72, bitpix); }
  Nii& pixdim(float x, float y, float z) { return set(80, x).set(84, y).set(88, z); }
  Nii& srow(const std::array<float, 16>& a) {
    set<int16_t>(254, 1);
    for (int i = 0; i < 12; ++i) set<float>(280 + 4 * i, a[i]);
    return *this;
  }
  template <typename T>
  Nii& data(const std::vector<T>& v) {
    b.resize(352);
    const auto* p = reinterpret_cast<const uint8_t*>(v.data());
    b.insert(b.end(), p, p + v.size() * sizeof(T));
    return *this;
  }
  // A valid 2x3x4 float image with unit voxels and no sform/qform.
  static Nii basic() {
    Nii n;
    n.set<int32_t>(0, 348).dims({3, 2, 3, 4}).type(16, 32).pixdim(1, 1, 1);
    std::memcpy(n.b.data() + 344, "n+1", 4);
    std::vector<float> v(24);
    for (int i = 0; i < 24; ++i) v[i] = static_cast<float>(i);
    return n.data(v);
  }
};

class NiftiIo : public test_support::ScratchDirTest {
 protected:
  std::vector<uint8_t> slurp(const std::string& p) {
    std::ifstream f(p, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  }
  std::string error_of(const std::vector<uint8_t>& bytes, const DeclaredGridCheck& check = {}) {
    const std::string p = write("bad.nii", bytes);
    try {
      load_nifti_ras(p, check);
    } catch (const std::exception& e) {
      std::string m = e.what();
      const size_t at = m.find(p);
      if (at != std::string::npos) m.replace(at, p.size(), "<path>");
      return m;
    }
    return "no error";
  }
  bool python(const std::string& script) {
    const std::string py = (dir / "script.py").string();
    std::ofstream(py) << script;
    const std::string cmd = std::string(KORVEX_PYTHON) + " " + py + " " + dir.string();
    return std::system(cmd.c_str()) == 0;
  }
};

TEST_F(NiftiIo, HeaderErrors) {
  const std::vector<uint8_t> good = Nii::basic().b;
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    std::string message;
  };
  auto with = [&](auto edit) {
    Nii n = Nii::basic();
    edit(n);
    return n.b;
  };
  std::vector<uint8_t> nifti2 = good;
  nifti2[0] = 0x1C;  // 540
  nifti2[1] = 0x02;
  auto byte_swapped = [](std::vector<uint8_t> b) {
    std::swap(b[0], b[3]);
    std::swap(b[1], b[2]);
    return b;
  };
  const std::string prose = "This is a README, not an image. ";
  std::vector<uint8_t> text;
  while (text.size() < good.size()) text.insert(text.end(), prose.begin(), prose.end());
  std::vector<uint8_t> two_file = with([](Nii& n) { std::memcpy(n.b.data() + 344, "ni1", 4); });
  two_file.resize(348);  // a .hdr file: the voxels lie in the .img beside it
  const std::string pair_help = "; korvex reads single-file NIfTI-1 (.nii) only: convert the .hdr/.img pair to .nii";
  const Case cases[] = {
      {"short", std::vector<uint8_t>(good.begin(), good.begin() + 347),
       "file too short to contain a NIfTI-1 header: <path>"},
      {"nifti2", nifti2, "<path>: NIfTI-2 file (sizeof_hdr=540); korvex reads NIfTI-1 only"},
      {"big-endian nifti2", byte_swapped(nifti2),
       "<path>: byte-swapped NIfTI-2 file (sizeof_hdr=469893120); korvex reads NIfTI-1 only"},
      {"big endian", byte_swapped(good), "byte-swapped NIfTI not supported (sizeof_hdr=1543569408): <path>"},
      {"big-endian Analyze 7.5", byte_swapped(with([](Nii& n) { std::memset(n.b.data() + 344, 0, 4); })),
       "<path>: a big-endian Analyze 7.5 header (sizeof_hdr=1543569408, 348 byte-swapped, with no NIfTI-1 magic)" +
           pair_help},
      {"text", text, "not a NIfTI-1 file (sizeof_hdr=1936287828, not 348): <path>"},  // "This"
      {"magic", with([](Nii& n) { n.b[345] = 'x'; }), "not a NIfTI-1 image (bad magic): <path>"},
      {"no magic (Analyze 7.5)", with([](Nii& n) { std::memset(n.b.data() + 344, 0, 4); }),
       "<path>: an Analyze 7.5 header (sizeof_hdr=348 with no NIfTI-1 magic)" + pair_help},
      {"a two-file header", two_file, "<path>: a two-file NIfTI-1 header (magic \"ni1\"), whose voxels lie in a .img file" +
                                          pair_help},
      {"2d", with([](Nii& n) { n.dims({2, 2, 3, 1}); }), "NIfTI must be at least 3D: <path>"},
      {"4d", with([](Nii& n) { n.dims({4, 2, 3, 4, 2}); }), "4D NIfTI not supported; use a 3D volume: <path>"},
      {"5d behind a single 4th size", with([](Nii& n) { n.dims({5, 2, 3, 4, 1, 2}); }),
       "5D NIfTI not supported; use a 3D volume: <path>"},
      {"7d", with([](Nii& n) { n.dims({7, 2, 3, 4, 1, 2, 1, 3}); }), "7D NIfTI not supported; use a 3D volume: <path>"},
      {"dim[0] above 7", with([](Nii& n) { n.dims({8, 2, 3, 4, 1, 1, 1, 1}); }),
       "NIfTI dim[0]=8 not supported (at most 7 dimensions); use a 3D volume: <path>"},
      {"negative dim", with([](Nii& n) { n.dims({3, 2, -3, 4}); }),
       "NIfTI dimension 2 is negative (-3): <path>"},
      {"header only", std::vector<uint8_t>(good.begin(), good.begin() + 348),
       "NIfTI file truncated: data extends past EOF: <path>"},
      {"one byte short", std::vector<uint8_t>(good.begin(), good.end() - 1),
       "NIfTI file truncated: data extends past EOF: <path>"},
      {"offset past end", with([](Nii& n) { n.set<float>(108, 1e9f); }),
       "NIfTI file truncated: data extends past EOF: <path>"},
      {"negative offset", with([](Nii& n) { n.set<float>(108, -4.0f); }),
       "invalid NIfTI vox_offset -4.000000: <path>"},
      {"NaN offset", with([](Nii& n) { n.set<float>(108, kNaN); }),
       "invalid NIfTI vox_offset nan: <path>"},
      // 32767^3 voxels of 8 bytes would wrap a 32-bit product.
      {"huge dims", with([](Nii& n) { n.dims({3, 32767, 32767, 32767}).type(64, 64); }),
       "NIfTI file truncated: data extends past EOF: <path>"},
      {"bitpix below type size", with([](Nii& n) { n.type(16, 8).dims({3, 2, 3, 8}); }),
       "NIfTI file truncated: data extends past EOF: <path>"},
      {"datatype", with([](Nii& n) { n.type(1024, 8); }), "unsupported NIfTI datatype: 1024: <path>"},
      {"zero voxel size", with([](Nii& n) { n.pixdim(1, 0, 1); }),
       "voxel size must be positive and finite: <path>"},
      {"infinite voxel size", with([](Nii& n) { n.pixdim(kInf, 1, 1); }),
       "voxel size must be positive and finite: <path>"},
      {"NaN affine column",
       with([](Nii& n) { n.srow({kNaN, 0, 0, 0, kNaN, 1, 0, 0, kNaN, 0, 1, 0}); }),
       "cannot derive orientation from affine (file axis 0): <path>"},
      {"NaN intercept", with([](Nii& n) { n.set<float>(112, 2.0f).set<float>(116, kNaN); }),
       "NIfTI scl_inter is not finite: <path>"},
      // Recognised as gzip by its first two bytes, even though shorter than a header.
      {"gzip magic, broken stream", {0x1F, 0x8B, 8, 0, 0}, "gzip decode failed (corrupt stream): <path>"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.bytes), c.message) << c.name;
}

// Each refusal of a file names it and its cause: the system's, or what the file is.
TEST_F(NiftiIo, FileErrors) {
  auto message = [](const std::string& p) {
    try {
      load_nifti_ras(p);
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
    return std::string("no error");
  };
  const std::string missing = (dir / "missing.nii").string();
  const std::string dangling = (dir / "dangling.nii").string();
  fs::create_symlink(missing, dangling);
  // A named pipe with no writer is refused at once, not waited on; a device is not read.
  const std::string fifo = (dir / "pipe.nii").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string zeros = (dir / "zeros.nii").string();
  fs::create_symlink("/dev/zero", zeros);
  const std::pair<std::string, std::string> cases[] = {
      {missing, "failed to open file: " + missing + ": No such file or directory"},
      {dangling, "failed to open file: " + dangling + ": a dangling link (No such file or directory)"},
      {dir.string(), "failed to read file: " + dir.string() + ": a folder"},
      {"/dev/null", "failed to read file: /dev/null: a character device"},
      {zeros, "failed to read file: " + zeros + ": a character device"},
      {fifo, "failed to read file: " + fifo + ": a named pipe"},
  };
  for (const auto& [path, says] : cases) EXPECT_EQ(message(path), says);

  // A file its user may not read (as the user nobody when the test runs as root).
  const std::string locked = write("locked.nii", Nii::basic().b);
  fs::permissions(locked, fs::perms::none);
  const std::string denied = "failed to open file: " + locked + ": Permission denied";
  if (::geteuid() != 0) {
    EXPECT_EQ(message(locked), denied);
  } else if (test_support::nobody_shut_out(dir).empty()) {
    EXPECT_TRUE(test_support::as_nobody([&] { return message(locked) == denied; })) << denied;
  }
}

TEST_F(NiftiIo, ReadsOffsetsScalingAndDimensions) {
  struct Case {
    const char* name;
    float vox_offset;
    float slope, inter;
    std::vector<int16_t> dims;
    float first, last;  // canonical voxels 0 and 23
  };
  const Case cases[] = {
      {"offset 0", 0.0f, 0, 0, {3, 2, 3, 4}, 0, 23},
      {"offset 0.9", 0.9f, 0, 0, {3, 2, 3, 4}, 0, 23},
      {"offset 348 reads the extension bytes", 348.0f, 0, 0, {3, 2, 3, 4}, 0, 22},
      {"slope 0 ignores intercept", 0, 0.0f, 5.0f, {3, 2, 3, 4}, 0, 23},
      {"slope 1 offset 0", 0, 1.0f, 0.0f, {3, 2, 3, 4}, 0, 23},
      {"slope 2 offset -1", 0, 2.0f, -1.0f, {3, 2, 3, 4}, -1, 45},
      {"NaN slope is no scaling", 0, kNaN, 3.0f, {3, 2, 3, 4}, 0, 23},
      {"infinite slope is no scaling", 0, kInf, kNaN, {3, 2, 3, 4}, 0, 23},
      {"4-D with one volume", 0, 0, 0, {4, 2, 3, 4, 1, 7}, 0, 23},
      {"7-D with single sizes past the third", 0, 0, 0, {7, 2, 3, 4, 1, 0, 1, 1}, 0, 23},
  };
  for (const auto& c : cases) {
    Nii n = Nii::basic();
    n.dims(c.dims).set<float>(108, c.vox_offset).set<float>(112, c.slope).set<float>(116, c.inter);
    const NiftiImage img = load_nifti_ras(write("a.nii", n.b));
    ASSERT_EQ(img.vol.data.size(), 24u) << c.name;
    EXPECT_EQ(img.vol.data.front(), c.first) << c.name;
    EXPECT_EQ(img.vol.data.back(), c.last) << c.name;
    EXPECT_EQ(img.vol.nz, 4);
    EXPECT_EQ(img.vol.nx, 2);
    EXPECT_EQ(img.datatype, 16);
  }
  // Magic "ni1" and the 3 voxel types read from misaligned offsets.
  Nii n = Nii::basic();
  std::memcpy(n.b.data() + 344, "ni1", 3);
  n.type(64, 64).set<float>(108, 349.0f);
  std::vector<double> v(24);
  for (int i = 0; i < 24; ++i) v[i] = i * 0.5;
  n.b.resize(349);
  const auto* p = reinterpret_cast<const uint8_t*>(v.data());
  n.b.insert(n.b.end(), p, p + 24 * 8);
  const NiftiImage img = load_nifti_ras(write("b.nii", n.b));
  EXPECT_EQ(img.vol.data[23], 11.5f);
  // Zero sizes give an empty volume.
  Nii e = Nii::basic();
  e.dims({3, 2, 0, 4});
  EXPECT_TRUE(load_nifti_ras(write("e.nii", e.b)).vol.data.empty());
  // A fractional vox_offset just past the end still truncates to the end of the file.
  e.set<float>(108, static_cast<float>(e.b.size()) + 0.5f);
  EXPECT_TRUE(load_nifti_ras(write("e.nii", e.b)).vol.data.empty());
}

TEST_F(NiftiIo, AffineSources) {
  // No sform/qform: the pixdim diagonal as stored; a negative size flips X.
  Nii a = Nii::basic();
  a.pixdim(-2, 1, 3);
  NiftiImage img = load_nifti_ras(write("a.nii", a.b));
  EXPECT_EQ(img.flip, (std::array<int32_t, 3>{-1, 1, 1}));
  EXPECT_EQ(img.spacing, (std::array<float, 3>{2, 1, 3}));
  EXPECT_EQ(img.canonical_affine[3], -2.0f);  // -2 * (2 - 1)
  EXPECT_EQ(img.vol.data[0], 1.0f);            // canonical x = 0 is file i = 1

  // Quaternion: 180 degrees about z (b=c=0, d=1) flips X and Y; non-positive
  // pixdim counts as 1 and qfac -1 flips Z.
  Nii q = Nii::basic();
  q.pixdim(-5, 2, 2).set<float>(76, -1.0f).set<int16_t>(252, 1).set<float>(264, 1.0f);
  q.set<float>(268, 10).set<float>(272, 20).set<float>(276, 30);
  img = load_nifti_ras(write("q.nii", q.b));
  const std::array<float, 16> want{-1, 0, 0, 10, 0, -2, 0, 20, 0, 0, -2, 30, 0, 0, 0, 1};
  EXPECT_EQ(img.affine, want);
  EXPECT_EQ(img.flip, (std::array<int32_t, 3>{-1, -1, -1}));

  // Oblique sform: the voxel size is each column's length, whatever the rotation.
  Nii o = Nii::basic();
  o.srow({0.6f, -0.8f, 0, 1, 0.8f, 0.6f, 0, 2, 0, 0, 2, 3});
  img = load_nifti_ras(write("o.nii", o.b));
  EXPECT_EQ(img.perm, (std::array<int32_t, 3>{1, 0, 2}));
  EXPECT_FLOAT_EQ(img.spacing[0], 1.0f);
  EXPECT_FLOAT_EQ(img.spacing[1], 1.0f);
  EXPECT_EQ(img.spacing[2], 2.0f);
  // 30 degrees about z at 2 mm: 2 mm voxels, as the same grid without the rotation.
  const float c = 2 * std::cos(0.5235988f), s = 2 * std::sin(0.5235988f);
  o.srow({c, -s, 0, 0, s, c, 0, 0, 0, 0, 2, 0});
  img = load_nifti_ras(write("o.nii", o.b));
  for (float v : img.spacing) EXPECT_NEAR(v, 2.0f, 1e-6f);
}

NiftiImage image_for(const std::array<float, 16>& affine, std::array<int64_t, 3> dims,
                     const std::string& dir) {
  Nii n = Nii::basic();
  n.dims({3, static_cast<int16_t>(dims[0]), static_cast<int16_t>(dims[1]),
          static_cast<int16_t>(dims[2])})
      .srow(affine);
  n.data(std::vector<float>(dims[0] * dims[1] * dims[2], 1.0f));
  const std::string p = dir + "/src.nii";
  std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(n.b.data()), n.b.size());
  return load_nifti_ras(p);
}

const std::array<float, 16> kOblique{0, 0, -2, 5, -0.96f, 0.28f, 0, 6, 0.28f, 0.96f, 0, 7, 0, 0, 0, 1};

TEST_F(NiftiIo, LabelsWrittenAndReadBack) {
  const NiftiImage src = image_for(kOblique, {3, 4, 5}, dir.string());
  std::vector<uint8_t> labels(src.vol.data.size());
  for (size_t i = 0; i < labels.size(); ++i) labels[i] = static_cast<uint8_t>(i);
  for (const char* name : {"out.nii", "OUT.NII.Gz"}) {
    const std::string p = (dir / name).string();
    save_nifti_labels(p, src, labels.data());
    Nii f;
    f.b = slurp(p);
    ASSERT_EQ(f.b.size(), 352u + 60u);
    EXPECT_EQ(f.at<int32_t>(0), 348);
    EXPECT_EQ(f.at<float>(108), 352.0f);
    EXPECT_EQ(f.at<int16_t>(254), 2);
    EXPECT_EQ(f.at<int16_t>(252), 0);
    EXPECT_EQ(f.at<int16_t>(70), 2);
    EXPECT_EQ(f.at<int16_t>(72), 8);
    EXPECT_EQ(f.at<float>(76), -1.0f);
    EXPECT_EQ(f.at<float>(80), 1.0f);  // column length of (0, -0.96, 0.28)
    EXPECT_EQ(f.at<float>(88), 2.0f);
    for (int i = 0; i < 12; ++i) EXPECT_EQ(f.at<float>(280 + 4 * i), kOblique[i]);
    const NiftiImage back = load_nifti_ras(p);
    EXPECT_EQ(back.perm, src.perm);
    EXPECT_EQ(back.flip, src.flip);
    EXPECT_EQ(back.canonical_affine, src.canonical_affine);
    EXPECT_EQ(back.vol.data, std::vector<float>(labels.begin(), labels.end()));
  }
}

TEST_F(NiftiIo, ProbabilitiesWrittenPerClassBlock) {
  const NiftiImage src = image_for(kOblique, {2, 3, 2}, dir.string());
  const size_t n = src.vol.data.size();
  std::vector<float> probs(2 * n);
  for (size_t i = 0; i < probs.size(); ++i) probs[i] = static_cast<float>(i) / 100.0f;
  const std::string p = (dir / "tpm.nii").string();
  save_nifti_tpm(p, src, probs.data(), 2);
  Nii f;
  f.b = slurp(p);
  ASSERT_EQ(f.b.size(), 352u + 2 * n * 4);
  EXPECT_EQ(f.at<int16_t>(40), 4);
  EXPECT_EQ(f.at<int16_t>(48), 2);
  EXPECT_EQ(f.at<int16_t>(70), 16);
  EXPECT_EQ(f.at<int16_t>(72), 32);
  EXPECT_EQ(f.at<float>(92), 1.0f);
  // Each class block, read as a 3-D image, reproduces that class's map.
  for (int c = 0; c < 2; ++c) {
    Nii one = f;
    one.b.erase(one.b.begin() + 352, one.b.begin() + 352 + c * n * 4);
    one.dims({3, 2, 3, 2});
    const NiftiImage back = load_nifti_ras(write("c.nii", one.b));
    for (size_t i = 0; i < n; ++i) ASSERT_EQ(back.vol.data[i], probs[c * n + i]);
  }
}

// A probability map of several compression chunks on a permuted, flipped grid: the
// gzip output decodes to the plain output, and that holds every class voxel where the
// file grid puts it.
TEST_F(NiftiIo, CompressedProbabilitiesSpanChunksAndMatchThePlainFile) {
  const std::array<float, 16> lps_perm = {0, -1, 0, 5, 0, 0, 1, 6, -1, 0, 0, 7, 0, 0, 0, 1};
  const std::array<int64_t, 3> d{72, 64, 60};  // 5 classes: 5.5 MB of data, two 4 MiB chunks
  const NiftiImage img = image_for(lps_perm, d, dir.string());
  const int64_t n = d[0] * d[1] * d[2], classes = 5;
  std::vector<float> probs(static_cast<size_t>(classes * n));
  for (size_t i = 0; i < probs.size(); ++i) probs[i] = static_cast<float>(i % 9973) * 0.25f;
  save_nifti_tpm((dir / "p.nii").string(), img, probs.data(), classes);
  save_nifti_tpm((dir / "p.nii.gz").string(), img, probs.data(), classes);
  const std::vector<uint8_t> plain = slurp((dir / "p.nii").string());
  const std::vector<uint8_t> gz = slurp((dir / "p.nii.gz").string());
  bool more = true;
  uint64_t first = 1;
  const quorin::zlib::Buffer decoded =
      io_detail::gzip_decode_declared(gz.data(), gz.size(), plain.size(), 352, more, first);
  EXPECT_EQ(first, 0u);
  EXPECT_FALSE(more);
  ASSERT_EQ(std::vector<uint8_t>(decoded.data, decoded.data + decoded.size), plain);
  ASSERT_EQ(plain.size(), 352u + static_cast<size_t>(classes * n) * 4);
  const AxisSign sign = gathered_signs(img);
  for (int64_t c = 0; c < classes; ++c) {
    for (int64_t e = 0; e < n; ++e) {
      const int64_t f[3] = {e % d[0], e / d[0] % d[1], e / (d[0] * d[1])};
      int64_t at[3] = {0, 0, 0};
      for (int a = 0; a < 3; ++a) at[img.perm[a]] = sign[a] == 1 ? f[a] : d[a] - 1 - f[a];
      float v;
      std::memcpy(&v, plain.data() + 352 + 4 * (c * n + e), 4);
      ASSERT_EQ(v, probs[c * n + (at[2] * img.vol.ny + at[1]) * img.vol.nx + at[0]]) << c << " " << e;
    }
  }
}

TEST_F(NiftiIo, WriterRefusals) {
  NiftiImage img = image_for(kOblique, {2, 2, 2}, dir.string());
  const std::vector<uint8_t> labels(8, 1);
  const std::string p = (dir / "big.nii").string();
  NiftiImage big = img;
  big.orig_dims = {40000, 1, 1};
  big.vol = {std::vector<float>(40000), 1, 40000, 1};
  big.perm = {1, 0, 2};
  EXPECT_THROW(
      {
        try {
          save_nifti_labels(p, big, std::vector<uint8_t>(40000).data());
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), ("size 40000 does not fit a NIfTI-1 header (0 to 32767): " + p).c_str());
          throw;
        }
      },
      std::runtime_error);
  EXPECT_THROW(save_nifti_tpm(p, img, std::vector<float>(8 * 40000).data(), 40000), std::runtime_error);
  EXPECT_FALSE(fs::exists(p));
  const std::string nodir = (dir / "no" / "such.nii").string();
  try {
    save_nifti_labels(nodir, img, labels.data());
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()),
              "failed to open file for writing: " + nodir + ": folder " + (dir / "no").string() + " does not exist");
  }
  // A folder with no inode left: the new file cannot even be created.
  const fs::path full = dir / "full";
  fs::create_directories(full);
  if (::mount("tmpfs", full.c_str(), "tmpfs", 0, "size=1m,nr_inodes=1") == 0) {
    const std::string in_full = (full / "labels.nii").string();
    try {
      save_nifti_labels(in_full, img, labels.data());
      ADD_FAILURE();
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), "failed to open file for writing: " + in_full + ": No space left on device");
    }
    ::umount2(full.c_str(), MNT_DETACH);
  }
  if (fs::exists("/dev/full")) {
    try {
      save_nifti_labels("/dev/full", img, labels.data());
      ADD_FAILURE();
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "failed to write file: /dev/full: No space left on device");
    }
  }
}

TEST_F(NiftiIo, GzipRecognisedByContentOnReadAndByNameOnWrite) {
  const std::vector<uint8_t> plain = Nii::basic().b;
  const std::vector<uint8_t> gz = io_detail::gzip_encode(plain.data(), plain.size());
  // Two members read as one stream; bytes after the last member are ignored.
  std::vector<uint8_t> two = io_detail::gzip_encode(plain.data(), 100);
  const std::vector<uint8_t> rest = io_detail::gzip_encode(plain.data() + 100, plain.size() - 100);
  two.insert(two.end(), rest.begin(), rest.end());
  two.push_back(0);
  two.push_back(7);
  const std::vector<float> want = load_nifti_ras(write("p.nii", plain)).vol.data;
  for (const auto& [name, bytes] : std::vector<std::pair<std::string, std::vector<uint8_t>>>{
           {"gz_without_suffix.nii", gz}, {"plain_named.nii.gz", plain}, {"two.nii.gz", two}}) {
    EXPECT_EQ(load_nifti_ras(write(name, bytes)).vol.data, want) << name;
  }
  // What is neither gzip nor a NIfTI-1 header but is named .gz is named for what it is.
  const std::vector<uint8_t> zlib = io_detail::zlib_encode(plain.data(), plain.size());
  for (const auto& [name, bytes, says] : std::vector<std::tuple<std::string, std::vector<uint8_t>, std::string>>{
           {"z.nii.gz", zlib, " is not a gzip stream (it holds a zlib stream) although its name ends in .gz"},
           {"junk.nii.GZ", std::vector<uint8_t>(400, 7), " is not a gzip stream although its name ends in .gz"}}) {
    const std::string p = write(name, bytes);
    try {
      load_nifti_ras(p);
      ADD_FAILURE() << name;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(e.what(), p + says);
    }
  }

  const NiftiImage img = load_nifti_ras(write("p.nii", plain));
  const std::vector<uint8_t> labels(24, 3);
  for (const auto& [name, compressed] : std::vector<std::pair<std::string, bool>>{
           {"a.nii.gz", true}, {"a.nii.GZ", true}, {"a.nii.Gz", false}, {"a.nii", false}, {"gz", false}}) {
    const std::string p = (dir / name).string();
    save_nifti_labels(p, img, labels.data());
    const std::vector<uint8_t> out = slurp(p);
    EXPECT_EQ(out.size() >= 2 && out[0] == 0x1F && out[1] == 0x8B, compressed) << name;
    // The rule the memory estimate asks about the writer is the one it follows.
    EXPECT_EQ(velor::gzip_output_name(p), compressed) << name;
    EXPECT_EQ(load_nifti_ras(p).vol.data, std::vector<float>(24, 3.0f)) << name;
  }
}

// A compressed file is decoded no further than its header declares: bytes past the
// declared voxels (in the same member or in another) are ignored with a warning, in a
// stream small enough for one thread and in one large enough to be split; a broken
// stream or one that fails its checks is still refused.
TEST_F(NiftiIo, GzipReadsWhatTheHeaderDeclares) {
  const std::vector<uint8_t> plain = Nii::basic().b;  // data end at 352 + 96 bytes
  auto gz = [](std::vector<uint8_t> b) { return io_detail::gzip_encode(b.data(), b.size()); };
  auto padded = [&](size_t extra, bool noise) {
    std::vector<uint8_t> b = plain;
    uint32_t x = 1;
    for (size_t i = 0; i < extra; ++i) b.push_back(noise ? static_cast<uint8_t>((x = x * 1103515245u + 12345u) >> 24) : 0);
    return b;
  };
  std::vector<uint8_t> two = gz(plain);
  const std::vector<uint8_t> zeros = gz(std::vector<uint8_t>(2u << 20, 0));
  two.insert(two.end(), zeros.begin(), zeros.end());
  std::vector<uint8_t> bad_crc = gz(plain);
  bad_crc[bad_crc.size() - 8] ^= 1;
  std::vector<uint8_t> bad_crc_past = gz(padded(100000, false));
  bad_crc_past[bad_crc_past.size() - 8] ^= 1;
  std::vector<uint8_t> bad_magic = plain, two_file(plain.begin(), plain.begin() + 348);
  bad_magic[345] = 'x';
  two_file[345] = 'i';  // "ni1": a .hdr, its voxels in a .img
  const std::string ignored = "<path>: gzip data past the declared voxels (byte 448 on) ignored";
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    std::string outcome;  // the error, or the warning of a read image
  };
  const Case cases[] = {
      {"exactly the declared bytes", gz(plain), ""},
      {"2 MiB of zeros past them", gz(padded(2u << 20, false)), ignored},
      {"6 MiB of noise past them (a split stream)", gz(padded(6u << 20, true)), ignored},
      {"a second member past them", two, ignored},
      // A stream that ends in the block that reaches the declared end is checked whole;
      // what lies past the block that passes it is not decoded, so not checked either.
      {"a bad CRC-32", bad_crc, "gzip decode failed (corrupt stream): <path>"},
      {"a bad CRC-32 past them", bad_crc_past, ignored},
      {"declared more than the stream has", gz(std::vector<uint8_t>(plain.begin(), plain.end() - 4)),
       "NIfTI file truncated: data extends past EOF: <path>"},
      {"header refused before the rest is decoded", gz(bad_magic), "not a NIfTI-1 image (bad magic): <path>"},
      {"a two-file header", gz(two_file),
       "<path>: a two-file NIfTI-1 header (magic \"ni1\"), whose voxels lie in a .img file; korvex reads "
       "single-file NIfTI-1 (.nii) only: convert the .hdr/.img pair to .nii"},
      {"shorter than a header", gz(std::vector<uint8_t>(plain.begin(), plain.begin() + 300)),
       "file too short to contain a NIfTI-1 header: <path>"},
  };
  test_support::ScopedEnv threads("DEFLUX_THREADS", "4");
  for (const auto& c : cases) {
    const std::string p = write("in.nii.gz", c.bytes);
    std::string outcome;
    try {
      const NiftiImage img = load_nifti_ras(p);
      EXPECT_EQ(img.vol.data, load_nifti_ras(write("p.nii", plain)).vol.data) << c.name;
      outcome = img.warning;
    } catch (const std::exception& e) {
      outcome = e.what();
    }
    const size_t at = outcome.find(p);
    if (at != std::string::npos) outcome.replace(at, p.size(), "<path>");
    EXPECT_EQ(outcome, c.outcome) << c.name;
  }

  // Stored blocks of the largest size still give the header first.
  test_support::ScopedEnv level("DEFLUX_LEVEL", "0");
  Nii big = Nii::basic();
  big.dims({3, 40, 40, 10}).data(std::vector<float>(16000, 2.0f));
  EXPECT_EQ(load_nifti_ras(write("stored.nii.gz", gz(big.b))).vol.data, std::vector<float>(16000, 2.0f));
}

// A gzip file whose vox_offset puts 256 MiB of zero padding before the voxels is read
// without keeping the padding: the reader's peak stays far below it, and the voxels right
// after it are read; a corrupt stream there is still found.
TEST_F(NiftiIo, GzipPaddingBeforeTheVoxelsIsNotKept) {
  constexpr uint64_t kPad = 256ull << 20;
  Nii n = Nii::basic();
  n.set<float>(108, static_cast<float>(kPad));
  const std::vector<uint8_t> head(n.b.begin(), n.b.begin() + 352), voxels(n.b.begin() + 352, n.b.end());
  const quorin::zlib::Producer bytes = [&](uint64_t off, uint64_t len, uint8_t* dst) {
    for (uint64_t i = 0; i < len; ++i, ++off) {
      dst[i] = off < 352 ? head[off] : off >= kPad && off - kPad < voxels.size() ? voxels[off - kPad] : 0;
    }
  };
  quorin::zlib::Options o;
  o.level = 1;
  quorin::zlib::Buffer gz;
  ASSERT_TRUE(quorin::zlib::compress_mt(nullptr, &bytes, kPad + voxels.size(), gz, o, quorin::zlib::Format::gzip));
  const std::string p = write("padded.nii.gz", std::vector<uint8_t>(gz.data, gz.data + gz.size));
  const std::vector<float> want = load_nifti_ras(write("p.nii", Nii::basic().b)).vol.data;
  const test_support::ChildRun r =
      test_support::run_in_child([&] { return load_nifti_ras(p).vol.data == want ? "same voxels" : "other voxels"; });
  EXPECT_EQ(r.result, "same voxels");
  EXPECT_GE(r.peak_growth_kb, 0);
  EXPECT_LT(r.peak_growth_kb, 32 * 1024) << "peak growth in KiB";
  std::vector<uint8_t> bad(gz.data, gz.data + gz.size);
  bad[bad.size() - 8] ^= 1;
  EXPECT_EQ(error_of(bad), "gzip decode failed (corrupt stream): <path>");
}

// The declared canonical grid is shown before the voxels are decoded (a broken stream
// fails only after it), with the compressed bytes and the bytes they decode to for a
// compressed file, and a throwing check refuses the input.
TEST_F(NiftiIo, DeclaredGridSeenBeforeDecoding) {
  Nii n = Nii::basic();  // file sizes 2, 3, 4 with axes i and j swapped, voxels 1.5, 2, 3 mm
  n.srow({0, 2, 0, 0, 1.5f, 0, 0, 0, 0, 0, 3, 0});
  std::vector<uint8_t> broken = io_detail::gzip_encode(n.b.data(), n.b.size());
  broken[broken.size() - 8] ^= 1;
  for (const auto& [name, bytes] : std::vector<std::pair<std::string, std::vector<uint8_t>>>{
           {"p.nii", n.b}, {"z.nii.gz", broken}}) {
    DeclaredGrid seen;
    try {
      load_nifti_ras(write(name, bytes), [&](const DeclaredGrid& d) { seen = d; });
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ((std::array<int64_t, 3>{seen.nz, seen.ny, seen.nx}), (std::array<int64_t, 3>{4, 2, 3})) << name;
    EXPECT_EQ(seen.spacing, (std::array<float, 3>{2.0f, 1.5f, 3.0f})) << name;
    const bool gz = name == "z.nii.gz";
    // 24 float voxels after the 352-byte header and its extension bytes.
    EXPECT_EQ(seen.compressed, gz ? bytes.size() : 0u) << name;
    EXPECT_EQ(seen.decoded, gz ? 352u + 24u * 4u : 0u) << name;
    // A refusal that does not name the file gets its path, once.
    EXPECT_EQ(error_of(bytes, [](const DeclaredGrid&) { throw std::runtime_error("too large"); }), "too large: <path>")
        << name;
    const std::string p = (dir / "bad.nii").string();
    EXPECT_EQ(error_of(bytes, [&](const DeclaredGrid&) { throw std::runtime_error("too large for this run: " + p); }),
              "too large for this run: <path>")
        << name;
  }
}

// nibabel writes files in several orientations and types; our reader must give
// the canonical voxels and affine that nibabel's closest canonical image has.
TEST_F(NiftiIo, ReadsFilesMadeByNibabel) {
  ASSERT_TRUE(python(R"(
import sys, numpy as np, nibabel as nib
d = sys.argv[1]
cases = {
  'ras_i16': (np.diag([1.0, 2.0, 3.0, 1.0]), np.int16, False),
  'lps_f64': (np.array([[-1.5, 0, 0, 9], [0, -1, 0, 8], [0, 0, 2, -7], [0, 0, 0, 1.0]]), np.float64, False),
  'pir_u8':  (np.array([[0, 0, -1, 3], [-2, 0, 0, 2], [0, -1, 0, 1], [0, 0, 0, 1.0]]), np.uint8, False),
  'ail_scl': (np.array([[0, 0, -1, 0], [1, 0, 0, 0], [0, 1, 0, 0], [0, 0, 0, 1.0]]), np.int16, True),
}
for name, (aff, dt, scaled) in cases.items():
    data = (np.arange(4 * 5 * 6) % 200).reshape(4, 5, 6).astype(dt)
    img = nib.Nifti1Image(data, aff)
    img.header.set_data_dtype(dt)
    if scaled:
        img.header.set_slope_inter(2.0, -3.0)
        img.set_qform(aff, code=1); img.set_sform(None, code=0)
    nib.save(img, f'{d}/{name}.nii')
    can = nib.as_closest_canonical(nib.load(f'{d}/{name}.nii'))
    open(f'{d}/{name}.f32', 'wb').write(np.asarray(can.get_fdata(), dtype=np.float32).tobytes(order='F'))
    np.savetxt(f'{d}/{name}.aff', can.affine)
)"));
  for (const char* name : {"ras_i16", "lps_f64", "pir_u8", "ail_scl"}) {
    const NiftiImage img = load_nifti_ras((dir / (std::string(name) + ".nii")).string());
    const std::vector<uint8_t> raw = slurp((dir / (std::string(name) + ".f32")).string());
    std::vector<float> want(raw.size() / 4);
    std::memcpy(want.data(), raw.data(), raw.size());
    EXPECT_EQ(img.vol.data, want) << name;
    std::ifstream aff(dir / (std::string(name) + ".aff"));
    for (int i = 0; i < 16; ++i) {
      double v;
      aff >> v;
      EXPECT_NEAR(img.canonical_affine[i], v, 1e-5) << name << " entry " << i;
    }
  }
}

// The demonstration head (gzip, float32, qform and sform) and its labels
// written back out, both checked against nibabel.
TEST_F(NiftiIo, DemoHeadMatchesNibabel) {
  const fs::path demo = fs::path(KORVEX_DEMO_DIR);
  const NiftiImage head = load_nifti_ras((demo / "sample_head.nii.gz").string());
  EXPECT_EQ(head.spacing, (std::array<float, 3>{2, 2, 2}));
  const NiftiImage labels = load_nifti_ras((demo / "sample_head_labels.nii.gz").string());
  std::vector<uint8_t> lab(labels.vol.data.begin(), labels.vol.data.end());
  save_nifti_labels((dir / "labels.nii.gz").string(), head, lab.data());
  std::ofstream(dir / "head.f32", std::ios::binary)
      .write(reinterpret_cast<const char*>(head.vol.data.data()), head.vol.data.size() * 4);
  EXPECT_TRUE(python(R"(
import sys, numpy as np, nibabel as nib
d, demo = sys.argv[1], ')" + demo.string() + R"('
src = nib.load(demo + '/sample_head.nii.gz')
ours = np.fromfile(d + '/head.f32', dtype=np.float32).reshape(src.shape, order='F')
assert np.array_equal(ours, np.asarray(src.get_fdata(), dtype=np.float32)), 'head voxels'
out = nib.load(d + '/labels.nii.gz')
ref = nib.load(demo + '/sample_head_labels.nii.gz')
assert np.array_equal(np.asarray(out.dataobj), np.asarray(ref.dataobj)), 'labels'
assert np.allclose(out.affine, src.affine), out.affine
)"));
}

// Our label output, read by nibabel, has the input's affine and file-order data.
TEST_F(NiftiIo, OutputReadByNibabel) {
  const NiftiImage src = image_for(kOblique, {3, 4, 5}, dir.string());
  std::vector<uint8_t> labels(src.vol.data.size());
  for (size_t i = 0; i < labels.size(); ++i) labels[i] = static_cast<uint8_t>(i * 3);
  save_nifti_labels((dir / "lab.nii.gz").string(), src, labels.data());
  std::vector<uint8_t> file_order(labels.size());
  copy_reorient_from_canonical<uint8_t, uint8_t>(labels.data(), src.vol.nz, src.vol.ny, src.vol.nx,
                                                 3, 4, 5, src.perm, gathered_signs(src),
                                                 file_order.data());
  std::ofstream(dir / "want.u8", std::ios::binary)
      .write(reinterpret_cast<const char*>(file_order.data()), file_order.size());
  EXPECT_TRUE(python(R"(
import sys, numpy as np, nibabel as nib
d = sys.argv[1]
img = nib.load(f'{d}/lab.nii.gz')
want = np.fromfile(f'{d}/want.u8', dtype=np.uint8).reshape((3, 4, 5), order='F')
aff = np.array([[0, 0, -2, 5], [-0.96, 0.28, 0, 6], [0.28, 0.96, 0, 7], [0, 0, 0, 1]])
assert img.get_data_dtype() == np.uint8
assert np.array_equal(np.asarray(img.dataobj), want), 'data'
assert np.allclose(img.affine, aff, atol=1e-6), img.affine
assert img.header['sform_code'] == 2
)"));
}

}  // namespace
}  // namespace velor
