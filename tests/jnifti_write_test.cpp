// JNIfTI writing: label and probability maps on the input's grid, header, label tables, payload order
// and shuffle, and refusals.
#include "io/jnifti_io.h"

#include "io/codec.h"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace velor {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

using JniftiWrite = test_support::ScratchDirTest;

// An oblique, permuted input grid shared by the writer tests.
NiftiImage source_image(std::array<int64_t, 3> dims) {
  // The affine's first two columns are unit vectors in the y–z plane and the third is −2 along x.
  // So the grid is rotated and permuted against RAS, and its column lengths 1, 1 and 2 are what
  // the written VoxelSize must show. The data are dims[0]*dims[1]*dims[2] zero uint8 values.
  const json doc = {
      {"NIFTIHeader", {{"Affine", {{0, 0, -2, 5}, {-0.6, 0.8, 0, 6}, {0.8, 0.6, 0, 7}, {0, 0, 0, 1}}}}},
      {"NIFTIData", {{"_ArrayType_", "uint8"}, {"_ArraySize_", dims},
                     {"_ArrayData_", std::vector<int>(dims[0] * dims[1] * dims[2], 0)}}}};
  // The document is parsed as text, so perm, flip, orig_dims and the canonical volume come from
  // the parser the tests compare against.
  const std::string t = doc.dump();
  return parse_jnifti_bytes(std::vector<uint8_t>(t.begin(), t.end()), false, "src");
}

// Whole file as bytes; ordered_json keeps members in file order, which the key-order checks below
// depend on.
json read_doc(const std::string& p, bool binary) {
  std::ifstream f(p, std::ios::binary);
  const std::vector<uint8_t> b((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  return binary ? json::from_bjdata(b) : json::parse(b);
}

// In the text form _ArrayZipData_ is a base64 string; otherwise it is read as an array of byte
// values. Either way the packed bytes are then inflated.
std::vector<uint8_t> payload(const json& data) {
  const json& z = data.at("_ArrayZipData_");
  std::vector<uint8_t> packed;
  if (z.is_string()) {
    packed = io_detail::base64_decode(z.get<std::string>());
  } else {
    for (const auto& v : z) packed.push_back(v.get<uint8_t>());
  }
  return io_detail::zlib_decode_any(packed.data(), packed.size(), 1u << 30);
}

std::vector<std::string> keys(const json& o) {
  std::vector<std::string> k;
  for (auto it = o.begin(); it != o.end(); ++it) k.push_back(it.key());
  return k;
}

// Labels are i+1, so every one of the 24 voxels differs and any misplaced voxel shows up in the
// round trip. The labels are given in canonical order: reading back must restore that order and
// the same perm, flip and orig_dims.
TEST_F(JniftiWrite, LabelMapsRoundTripInBothForms) {
  const NiftiImage src = source_image({3, 4, 2});
  std::vector<uint8_t> labels(src.vol.data.size());
  for (size_t i = 0; i < labels.size(); ++i) labels[i] = static_cast<uint8_t>(i + 1);
  for (const char* format : {"jnii", "bnii"}) {
    const std::string p = (dir / (std::string("out.") + format)).string();
    save_jnifti_labels(p, src, labels.data(), format, ClassSet::native, 18);
    const NiftiImage back = load_jnifti_ras(p);
    EXPECT_EQ(back.perm, src.perm) << format;
    EXPECT_EQ(back.flip, src.flip) << format;
    EXPECT_EQ(back.orig_dims, src.orig_dims) << format;
    EXPECT_EQ(back.vol.data, std::vector<float>(labels.begin(), labels.end())) << format;

    const json doc = read_doc(p, std::string(format) == "bnii");
    EXPECT_EQ(keys(doc), (std::vector<std::string>{"NIFTIHeader", "NIFTIData"}));
    const json& h = doc["NIFTIHeader"];
    EXPECT_EQ(keys(h), (std::vector<std::string>{"NIIHeaderSize", "Dim", "Affine", "VoxelSize",
                                                 "DataType", "BitDepth", "_DataInfo_"}));
    EXPECT_EQ(h["NIIHeaderSize"], 348);
    EXPECT_EQ(h["Dim"], json({3, 4, 2}));
    EXPECT_EQ(h["DataType"], "uint8");
    EXPECT_EQ(h["BitDepth"], 8);
    // Only three affine rows are written; the constant last row is dropped.
    EXPECT_EQ(h["Affine"].size(), 3u);
    EXPECT_EQ(keys(doc["NIFTIData"]), (std::vector<std::string>{"_ArrayType_", "_ArraySize_", "_ArrayZipType_",
                                                                "_ArrayZipSize_", "_ArrayZipData_"}));
    // 3*4*2 = 24 one-byte values, counted as elements.
    EXPECT_EQ(doc["NIFTIData"]["_ArrayZipSize_"], json({1, 24}));
  }
}

// Label tables depend on the class set and count. Native with 18 classes writes 18 rows with
// VELORLabel, and native with 17 writes no _DataInfo_ at all. spm6 writes 6 rows without
// VELORLabel, whether 18 or 3 classes are asked for.
TEST_F(JniftiWrite, HeaderValuesAndLabelTables) {
  const NiftiImage src = source_image({2, 2, 2});
  const std::vector<uint8_t> labels(8, 0);
  const std::string p = (dir / "t.jnii").string();
  save_jnifti_labels(p, src, labels.data(), "jnii", ClassSet::native, 18);
  std::ifstream f(p);
  const std::string body((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  EXPECT_NE(body.find(R"("0":{"Label":"Background","Name":"Background","VELORLabel":"Background","RGBA":[0.0,0.0,0.0,0.0]})"),
            std::string::npos);
  // 0.7 appears as 0.699999988079071, and −0.6 below as −0.6000000238418579. These values pass
  // through float before being written as doubles, so the exact text is checked.
  EXPECT_NE(body.find(R"("1":{"Label":"GM","Name":"Cerebral gray matter","VELORLabel":"GM","RGBA":[0.699999988079071,0.699999988079071,0.699999988079071,1.0]})"),
            std::string::npos);
  EXPECT_NE(body.find(R"("VoxelSize":[1.0,1.0,2.0])"), std::string::npos);  // column lengths
  EXPECT_NE(body.find(R"("Affine":[[0.0,0.0,-2.0,5.0],[-0.6000000238418579,)"), std::string::npos);
  const json table = json::parse(body)["NIFTIHeader"]["_DataInfo_"]["LabelTable"];
  ASSERT_EQ(table.size(), 18u);
  EXPECT_EQ(keys(table["5"]), (std::vector<std::string>{"Label", "Name", "VELORLabel", "RGBA"}));
  EXPECT_EQ(table["17"]["Name"], "Anomalies");

  struct Case {
    ClassSet cls;
    int classes;
    size_t rows;
  };
  for (const Case& c : {Case{ClassSet::native, 17, 0}, Case{ClassSet::spm6, 18, 6}, Case{ClassSet::spm6, 3, 6}}) {
    save_jnifti_labels(p, src, labels.data(), "jnii", c.cls, c.classes);
    const json h = read_doc(p, false)["NIFTIHeader"];
    if (c.rows == 0) {
      EXPECT_FALSE(h.contains("_DataInfo_")) << c.classes;
    } else {
      const json& t = h["_DataInfo_"]["LabelTable"];
      EXPECT_EQ(t.size(), c.rows);
      EXPECT_EQ(keys(t["3"]), (std::vector<std::string>{"Label", "Name", "RGBA"}));
      EXPECT_EQ(t["3"]["Label"], "Bone");
      EXPECT_EQ(t["5"]["RGBA"], json({0.0, 0.0, 0.0, 0.0}));
    }
  }
}

// probs holds one canonical volume of n voxels per class, at probs[c*n + v]. The file wants
// x-major order with the class varying fastest, so each class is reoriented on its own and then
// interleaved.
TEST_F(JniftiWrite, ProbabilityMapsKeepClassesTogether) {
  const NiftiImage src = source_image({3, 2, 2});
  const int64_t n = 12, classes = 3;
  std::vector<float> probs(n * classes);
  for (size_t i = 0; i < probs.size(); ++i) probs[i] = 0.5f + static_cast<float>(i);
  // Expected row-major payload: ((i*Y + j)*Z + k)*C + c.
  std::vector<float> want(probs.size());
  for (int64_t c = 0; c < classes; ++c) {
    std::vector<float> file(n);
    copy_reorient_from_canonical<float, float>(probs.data() + c * n, src.vol.nz, src.vol.ny, src.vol.nx,
                                               3, 2, 2, src.perm, gathered_signs(src), file.data());
    // file is indexed with x fastest, i + 3*(j + 2*k). The target puts the class last: i=1, j=0,
    // k=1, c=2 gives ((1*2+0)*2+1)*3+2 = 17.
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 2; ++j)
        for (int k = 0; k < 2; ++k) want[((i * 2 + j) * 2 + k) * classes + c] = file[i + 3 * (j + 2 * k)];
  }
  // The floats in native byte order: 36 values, 144 bytes.
  std::vector<uint8_t> want_bytes(want.size() * 4);
  std::memcpy(want_bytes.data(), want.data(), want_bytes.size());
  for (const auto& [format, shuffle] : std::vector<std::pair<std::string, bool>>{
           {"jnii", false}, {"bnii", true}, {"jnii", true}}) {
    const std::string p = (dir / ("tpm." + format)).string();
    save_jnifti_tpm(p, src, probs.data(), classes, format, ClassSet::spm6, shuffle);
    const json doc = read_doc(p, format == "bnii");
    EXPECT_EQ(doc["NIFTIHeader"]["Dim"], json({3, 2, 2, 3}));
    EXPECT_EQ(doc["NIFTIHeader"]["DataType"], "single");
    EXPECT_EQ(doc["NIFTIHeader"]["BitDepth"], 32);
    const json& data = doc["NIFTIData"];
    EXPECT_EQ(data["_ArrayType_"], "single");
    // The zip size counts 36 elements, not 144 bytes.
    EXPECT_EQ(data["_ArrayZipSize_"], json({1, 36}));
    std::vector<std::string> want_keys{"_ArrayType_", "_ArraySize_", "_ArrayZipType_", "_ArrayZipSize_"};
    // _ArrayShuffle_ appears only when shuffling, and always just before _ArrayZipData_.
    if (shuffle) want_keys.push_back("_ArrayShuffle_");
    want_keys.push_back("_ArrayZipData_");
    EXPECT_EQ(keys(data), want_keys);
    std::vector<uint8_t> want_payload = want_bytes;
    // With N = 36, byte 1 of value 2 lands at 1*36+2 = 38.
    for (size_t e = 0; shuffle && e < want.size(); ++e) {  // byte b of value e at b * N + e
      for (size_t b = 0; b < 4; ++b) want_payload[b * want.size() + e] = want_bytes[e * 4 + b];
    }
    EXPECT_EQ(payload(data), want_payload) << format << shuffle;
  }
}

// Refusals: a format other than exactly "jnii" or "bnii" (case matters), a missing folder, and a
// failed write. Each must throw runtime_error with the exact message.
TEST_F(JniftiWrite, WriterRefusals) {
  const NiftiImage src = source_image({2, 2, 2});
  const std::vector<uint8_t> labels(8, 0);
  const std::string p = (dir / "never.jnii").string();
  struct Case {
    const char* format;
    bool tpm;
    std::string message;
  };
  // The message names the refusing function and echoes the format as given.
  for (const Case& c : {Case{"nii", false, "save_jnifti_labels: format must be 'jnii' or 'bnii' (got 'nii')"},
                        Case{"JNII", true, "save_jnifti_tpm: format must be 'jnii' or 'bnii' (got 'JNII')"}}) {
    try {
      if (c.tpm) {
        save_jnifti_tpm(p, src, std::vector<float>(8).data(), 1, c.format, ClassSet::native, false);
      } else {
        save_jnifti_labels(p, src, labels.data(), c.format, ClassSet::native, 18);
      }
      ADD_FAILURE() << c.format;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
    // The format is checked before anything is created, so no file may be left behind.
    EXPECT_FALSE(fs::exists(p));
  }
  const std::string nodir = (dir / "no" / "x.bnii").string();
  try {
    save_jnifti_labels(nodir, src, labels.data(), "bnii", ClassSet::native, 18);
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()),
              "failed to open " + nodir + " for writing: folder " + (dir / "no").string() + " does not exist");
  }
  // /dev/full opens but fails every write with "No space left on device", which exercises the
  // write-error path. The check is skipped where the device does not exist.
  if (fs::exists("/dev/full")) {
    try {
      save_jnifti_labels("/dev/full", src, labels.data(), "jnii", ClassSet::native, 18);
      ADD_FAILURE();
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "failed to write /dev/full: No space left on device");
    }
  }
}

}  // namespace
}  // namespace velor
