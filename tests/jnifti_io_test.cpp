// JNIfTI reading and writing: JData arrays, compression, shuffle, label tables and refusals.
#include "io/jnifti_io.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace velor {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

json identity_affine() { return json::array({{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}}); }

// Sizes [2, 3, 4] of type uint8 holding 0 .. 23 in row-major order.
json ramp_doc() {
  json values = json::array();
  for (int i = 0; i < 24; ++i) values.push_back(i);
  return {{"NIFTIHeader", {{"Affine", identity_affine()}}},
          {"NIFTIData", {{"_ArrayType_", "uint8"}, {"_ArraySize_", {2, 3, 4}}, {"_ArrayData_", values}}}};
}

std::vector<uint8_t> text(const json& doc) {
  const std::string s = doc.dump();
  return {s.begin(), s.end()};
}

std::string error_of(const std::vector<uint8_t>& bytes, bool binary = false) {
  try {
    parse_jnifti_bytes(bytes, binary, "in.jnii");
  } catch (const std::exception& e) {
    return e.what();
  }
  return "no error";
}

std::string error_of(const json& doc) { return error_of(text(doc)); }

class JniftiIo : public ::testing::Test {
 protected:
  fs::path dir;
  void SetUp() override {
    dir = fs::temp_directory_path() /
          ("jnifti_io_test_" + std::to_string(::getpid()) + "_" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }
  std::string write(const std::string& name, const std::vector<uint8_t>& bytes) {
    const std::string p = (dir / name).string();
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return p;
  }
};

TEST_F(JniftiIo, RowMajorRampLandsOnTheCanonicalGrid) {
  const NiftiImage img = parse_jnifti_bytes(text(ramp_doc()), false, "x.jnii");
  EXPECT_EQ(img.vol.nz, 4);
  EXPECT_EQ(img.vol.ny, 3);
  EXPECT_EQ(img.vol.nx, 2);
  EXPECT_EQ(img.orig_dims, (std::array<int64_t, 3>{2, 3, 4}));
  for (int i = 0; i < 2; ++i)
    for (int j = 0; j < 3; ++j)
      for (int k = 0; k < 4; ++k)
        ASSERT_EQ(img.vol.data[(k * 3 + j) * 2 + i], static_cast<float>((i * 3 + j) * 4 + k));
  EXPECT_EQ(img.affine[15], 1.0f);
  EXPECT_EQ(img.datatype, 0);
}

TEST_F(JniftiIo, AffineFormsAndSpacing) {
  // A 4-row affine keeps its last row; an annotated 3x4 matrix reads row by row.
  json doc = ramp_doc();
  doc["NIFTIHeader"]["Affine"] = json::array({{0, 0, -2, 1}, {0.6, 0.8, 0, 2}, {-0.8, 0.6, 0, 3}, {0, 0, 0, 5}});
  NiftiImage img = parse_jnifti_bytes(text(doc), false, "x");
  EXPECT_EQ(img.affine[15], 5.0f);
  EXPECT_EQ(img.perm, (std::array<int32_t, 3>{2, 1, 0}));
  // Spacing is the column length of the canonical affine.
  EXPECT_FLOAT_EQ(img.spacing[0], 2.0f);
  EXPECT_FLOAT_EQ(img.spacing[1], 1.0f);
  EXPECT_FLOAT_EQ(img.spacing[2], 1.0f);

  doc["NIFTIHeader"]["Affine"] = {{"_ArraySize_", {3, 4}},
                                  {"_ArrayData_", {2, 0, 0, 7, 0, 3, 0, 8, 0, 0, true, 9}}};
  img = parse_jnifti_bytes(text(doc), false, "x");
  EXPECT_EQ(img.affine, (std::array<float, 16>{2, 0, 0, 7, 0, 3, 0, 8, 0, 0, 1, 9, 0, 0, 0, 1}));
}

TEST_F(JniftiIo, DirectDataConversions) {
  struct Case {
    const char* type;
    json values;
    std::vector<float> want;
  };
  const Case cases[] = {
      {"uint8", {true, false, 257, 3.9}, {1, 0, 1, 3}},
      {"int8", {-1, 255, -128.7, 0}, {-1, -1, -128, 0}},
      {"int16", {-2, 65535, 32767, 70000}, {-2, -1, 32767, 4464}},
      {"uint16", {65535, -1, 1, 0}, {65535, 65535, 1, 0}},
      {"int32", {-5, 2147483647, true, -7.9}, {-5, 2147483648.0f, 1, -7}},
      {"uint32", {4294967295u, -1, 2, 3}, {4294967296.0f, 4294967296.0f, 2, 3}},
      {"single", {0.1, -2.5, false, 1e10}, {0.1f, -2.5f, 0, 1e10f}},
      {"double", {0.1, -2.5, 7, 1e10}, {0.1f, -2.5f, 7, 1e10f}},
  };
  for (const auto& c : cases) {
    json doc = ramp_doc();
    doc["NIFTIData"] = {{"_ArrayType_", c.type}, {"_ArraySize_", {4, 1, 1}}, {"_ArrayData_", c.values}};
    const NiftiImage img = parse_jnifti_bytes(text(doc), false, "x");
    EXPECT_EQ(img.vol.data, c.want) << c.type;
  }
}

TEST_F(JniftiIo, DocumentErrors) {
  auto with_data = [](json data) {
    json doc = ramp_doc();
    doc["NIFTIData"] = std::move(data);
    return doc;
  };
  auto with_affine = [](json affine) {
    json doc = ramp_doc();
    doc["NIFTIHeader"]["Affine"] = std::move(affine);
    return doc;
  };
  const json six = json::array({1, 2, 3, 4, 5, 6});
  struct Case {
    const char* name;
    json doc;
    std::string message;
  };
  const std::string type_number = "[json.exception.type_error.302] type must be number, but is ";
  const Case cases[] = {
      {"no data", {{"NIFTIHeader", {{"Affine", identity_affine()}}}},
       "JNIfTI file must have NIFTIHeader and NIFTIData top-level fields"},
      {"array root", json::array({1}), "JNIfTI file must have NIFTIHeader and NIFTIData top-level fields"},
      {"no affine", {{"NIFTIHeader", json::object()}, {"NIFTIData", 1}},
       "NIFTIHeader.Affine missing in JNIfTI input"},
      {"affine string", with_affine("eye"),
       "NIFTIHeader.Affine must be a nested JSON array or a JData annotated matrix"},
      {"affine object without size", with_affine({{"_ArrayData_", six}}),
       "NIFTIHeader.Affine must be a nested JSON array or a JData annotated matrix"},
      {"affine 2 rows", with_affine({{1, 0, 0, 0}, {0, 1, 0, 0}}), "NIFTIHeader.Affine must have 3 or 4 rows"},
      {"affine short row", with_affine({{1, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}}),
       "NIFTIHeader.Affine row must be length-4 array"},
      {"affine string entry", with_affine({{1, 0, 0, "a"}, {0, 1, 0, 0}, {0, 0, 1, 0}}),
       type_number + "string"},
      {"annotated 1-D", with_affine({{"_ArraySize_", {12}}, {"_ArrayData_", six}}),
       "NIFTIHeader.Affine: annotated _ArraySize_ must be 2D"},
      {"annotated 3x3", with_affine({{"_ArraySize_", {3, 3}}, {"_ArrayData_", six}}),
       "NIFTIHeader.Affine annotated shape must be 3x4 or 4x4"},
      {"annotated negative rows", with_affine({{"_ArraySize_", {-3, 4}}, {"_ArrayData_", six}}),
       "NIFTIHeader.Affine annotated shape must be 3x4 or 4x4"},
      {"annotated 4x4 of 12", with_affine({{"_ArraySize_", {4, 4}}, {"_ArrayData_", json(std::vector<int>(12, 0))}}),
       "NIFTIHeader.Affine: _ArrayData_ length mismatch"},
      {"annotated huge float size", with_affine({{"_ArraySize_", {1e300, 4}}, {"_ArrayData_", six}}),
       "JNIfTI number out of integer range: 1e+300"},
      {"data not struct", with_data(json::array({1, 2})),
       "NIFTIData must be a JData annotated array with _ArrayType_ + _ArraySize_ (got non-struct or missing fields)"},
      {"type not string", with_data({{"_ArrayType_", 3}, {"_ArraySize_", {1, 1, 1}}}),
       "[json.exception.type_error.302] type must be string, but is number"},
      {"size boolean", with_data({{"_ArrayType_", "uint8"}, {"_ArraySize_", {1, true, 1}}}), type_number + "boolean"},
      {"size string", with_data({{"_ArrayType_", "uint8"}, {"_ArraySize_", "abc"}}), type_number + "string"},
      {"size negative", with_data({{"_ArrayType_", "uint8"}, {"_ArraySize_", {2, -1, 3}}, {"_ArrayData_", json::array()}}),
       "NIFTIData _ArraySize_ entry is negative: -1"},
      {"size overflow", with_data({{"_ArrayType_", "uint8"}, {"_ArraySize_", {1ll << 40, 1ll << 30, 1}}, {"_ArrayData_", json::array()}}),
       "NIFTIData _ArraySize_ too large"},
      {"size NaN-like float", with_data({{"_ArrayType_", "uint8"}, {"_ArraySize_", {1e19, 1, 1}}}),
       "JNIfTI number out of integer range: 1e+19"},
      {"float16", with_data({{"_ArrayType_", "float16"}, {"_ArraySize_", {1, 1, 1}}}), "unsupported _ArrayType_: float16"},
      {"no payload", with_data({{"_ArrayType_", "uint8"}, {"_ArraySize_", {1, 1, 1}}}),
       "NIFTIData has neither _ArrayZipData_ nor _ArrayData_"},
      {"zip gzip", with_data({{"_ArrayType_", "uint8"}, {"_ArraySize_", {1, 1, 1}}, {"_ArrayZipType_", "gzip"}, {"_ArrayZipData_", ""}}),
       "unsupported _ArrayZipType_: gzip (only 'zlib')"},
      {"zip number", with_data({{"_ArrayType_", "uint8"}, {"_ArraySize_", {1, 1, 1}}, {"_ArrayZipData_", 5}}),
       "_ArrayZipData_ has unexpected type"},
      {"zip too short for size", with_data({{"_ArrayType_", "uint8"}, {"_ArraySize_", {100, 100, 100}}, {"_ArrayZipData_", {120, 156, 3, 0}}}),
       "_ArrayZipData_ of 4 bytes cannot hold 1000000 bytes"},
      {"data length", with_data({{"_ArrayType_", "uint8"}, {"_ArraySize_", {2, 2, 2}}, {"_ArrayData_", {1, 2, 3}}}),
       "_ArrayData_ length 3 != expected 8"},
      {"data length before allocating", with_data({{"_ArrayType_", "double"}, {"_ArraySize_", {1ll << 20, 1ll << 20, 1ll << 10}}, {"_ArrayData_", {1}}}),
       "_ArrayData_ length 1 != expected 1125899906842624"},
      {"data string entry", with_data({{"_ArrayType_", "uint8"}, {"_ArraySize_", {1, 1, 1}}, {"_ArrayData_", {"a"}}}),
       type_number + "string"},
      {"double from boolean", with_data({{"_ArrayType_", "double"}, {"_ArraySize_", {1, 1, 1}}, {"_ArrayData_", {true}}}),
       type_number + "boolean"},
      {"int32 from huge float", with_data({{"_ArrayType_", "int32"}, {"_ArraySize_", {1, 1, 1}}, {"_ArrayData_", {1e12}}}),
       "JNIfTI number out of integer range: 1000000000000.0"},
      {"int64 direct", with_data({{"_ArrayType_", "int64"}, {"_ArraySize_", {1, 1, 1}}, {"_ArrayData_", {1}}}),
       "unsupported _ArrayType_ for direct read: int64"},
      {"empty int64", with_data({{"_ArrayType_", "int64"}, {"_ArraySize_", {0, 1, 1}}, {"_ArrayData_", json::array()}}),
       "unsupported _ArrayType_ in JNIfTI input: int64"},
      {"data object", with_data({{"_ArrayType_", "uint8"}, {"_ArraySize_", {1, 1, 1}}, {"_ArrayData_", json::object()}}),
       "_ArrayData_ has unexpected type"},
      {"rank 4", with_data({{"_ArrayType_", "uint8"}, {"_ArraySize_", {1, 1, 2, 1}}, {"_ArrayData_", {1, 2}}}),
       "korvex JNIfTI input must be a 3D scalar volume (got rank 4)"},
      {"rank 1 from a number", with_data({{"_ArrayType_", "uint8"}, {"_ArraySize_", 5}, {"_ArrayData_", {1, 2, 3, 4, 5}}}),
       "korvex JNIfTI input must be a 3D scalar volume (got rank 1)"},
      {"rank 0 from null", with_data({{"_ArrayType_", "uint8"}, {"_ArraySize_", nullptr}, {"_ArrayData_", {7}}}),
       "korvex JNIfTI input must be a 3D scalar volume (got rank 0)"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.doc), c.message) << c.name;

  // A NaN affine column cannot be written as JSON text; BJData can hold it.
  json nan_doc = with_affine({{"_ArraySize_", {3, 4}},
                              {"_ArrayData_", {std::nan(""), 1, 0, 0, std::nan(""), 0, 1, 0, std::nan(""), 0, 0, 0}}});
  EXPECT_EQ(error_of(json::to_bjdata(nan_doc, true, true), true),
            "cannot derive orientation from affine (file axis 0): in.jnii");
  json zero_size = with_affine({{0, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}});
  EXPECT_EQ(error_of(zero_size), "voxel size must be positive and finite: in.jnii");
}

TEST_F(JniftiIo, ParserErrorsAndFileNames) {
  EXPECT_NE(error_of(std::vector<uint8_t>{}).find("[json.exception.parse_error.101]"), std::string::npos);
  const std::string comment = "// c\n" + ramp_doc().dump();
  EXPECT_NE(error_of(std::vector<uint8_t>(comment.begin(), comment.end())).find("parse_error"), std::string::npos);
  const std::string trailing = ramp_doc().dump() + " x";
  EXPECT_NE(error_of(std::vector<uint8_t>(trailing.begin(), trailing.end())).find("parse_error"), std::string::npos);

  // BJData by the exact suffixes .bnii and .BNII only; the rest are JSON text.
  const std::vector<uint8_t> bj = json::to_bjdata(ramp_doc(), true, true);
  for (const char* name : {"brain.bnii", "BRAIN.BNII"}) {
    EXPECT_EQ(load_jnifti_ras(write(name, bj)).vol.data.size(), 24u) << name;
  }
  for (const char* name : {"brain.Bnii", "brain.jnii"}) {
    try {
      load_jnifti_ras(write(name, bj));
      ADD_FAILURE() << name;
    } catch (const nlohmann::json::parse_error&) {
    }
  }
  EXPECT_EQ(load_jnifti_ras(write("brain.json", text(ramp_doc()))).vol.data.size(), 24u);
  const std::string missing = (dir / "none.jnii").string();
  try {
    load_jnifti_ras(missing);
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "failed to open " + missing + " for reading");
  }
  try {
    load_jnifti_ras(dir.string());
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "failed to read " + dir.string());
  }
}

TEST_F(JniftiIo, EmptyVolumeAndBinaryPayload) {
  json doc = ramp_doc();
  doc["NIFTIData"] = {{"_ArrayType_", "uint8"}, {"_ArraySize_", {0, 3, 4}}, {"_ArrayData_", json::array()}};
  NiftiImage img = parse_jnifti_bytes(text(doc), false, "x");
  EXPECT_TRUE(img.vol.data.empty());
  EXPECT_EQ(img.vol.ny, 3);

  // A binary value comes back from BJData as a typed uint8 array.
  doc["NIFTIData"] = {{"_ArrayType_", "uint8"}, {"_ArraySize_", {1, 1, 3}}, {"_ArrayData_", json::binary({9, 8, 7})}};
  img = parse_jnifti_bytes(json::to_bjdata(doc, true, true), true, "x");
  EXPECT_EQ(img.vol.data, (std::vector<float>{9, 8, 7}));
}

}  // namespace
}  // namespace velor
