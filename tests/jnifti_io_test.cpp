// JNIfTI reading: JData arrays, compression, shuffle, bounds, members given again and refusals.
#include "io/jnifti_io.h"

#include "io/codec.h"
#include "json_number.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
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

// Three rows of four: the reader completes this form with a bottom row, which is why the ramp test
// finds 1 in affine entry 15.
json identity_affine() { return json::array({{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}}); }

// Sizes [2, 3, 4] of type uint8 holding 0 .. 23 in row-major order.
json ramp_doc() {
  // Each entry's value equals its row-major position, so a test can read off where every file
  // voxel landed in the canonical grid.
  json values = json::array();
  for (int i = 0; i < 24; ++i) values.push_back(i);
  // The ordered JSON type keeps NIFTIHeader ahead of NIFTIData when dumped, so documents built
  // from this one present the header first; the truncated-document case in
  // DeclaredGridSeenBeforeDecoding relies on that order.
  return {{"NIFTIHeader", {{"Affine", identity_affine()}}},
          {"NIFTIData", {{"_ArrayType_", "uint8"}, {"_ArraySize_", {2, 3, 4}}, {"_ArrayData_", values}}}};
}

// The dump is compact, with no spaces, so byte offsets in parser errors follow directly from the
// string length (see the trailing-text case).
std::vector<uint8_t> text(const json& doc) {
  const std::string s = doc.dump();
  return {s.begin(), s.end()};
}

// Returns the message of the first std::exception the reader throws, or the literal "no error"
// when it returns; the number cases compare against that literal for documents that must read.
std::string error_of(const std::vector<uint8_t>& bytes, bool binary = false) {
  try {
    // Every expected message in these tests ends with this name, which the reader appends to its
    // refusals.
    parse_jnifti_bytes(bytes, binary, "in.jnii");
  } catch (const std::exception& e) {
    return e.what();
  }
  return "no error";
}

// Documents given as JSON values are always sent in the text form.
std::string error_of(const json& doc) { return error_of(text(doc)); }

// A document and the refusal it meets.
struct ErrorCase {
  // Used only to label a failing expectation.
  const char* name;
  json doc;
  // The exact what() text, including the trailing file name.
  std::string message;
};

using JniftiIo = test_support::ScratchDirTest;

// Sizes [2, 3, 4] with the identity affine put file axis 0 on x, axis 1 on y and axis 2 on z, with
// x varying fastest. For example, file voxel (1, 0, 0) holds 12 in row-major order and lands at
// canonical index (0*3+0)*2+1 = 1.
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
  // The missing bottom row of a 3-row affine is filled in, ending with 1.
  EXPECT_EQ(img.affine[15], 1.0f);
  // This is the datatype the reader reports for this uint8 document.
  EXPECT_EQ(img.datatype, 0);
}

// Members the reader has no use for are skipped wherever they sit, and the payload is
// read as it streams past, in either form, from a file (read in pieces) or from bytes.
// Entries that come before the sizes, the type or the header are read again once those
// are known; keys are matched with their escapes undone; a member given again replaces
// the earlier one.
TEST_F(JniftiIo, UnknownMembersSkippedAndPayloadStreamed) {
  // The reference voxels; every case below, in each form and source, must reproduce them exactly.
  const std::vector<float> ramp = parse_jnifti_bytes(text(ramp_doc()), false, "x").vol.data;
  // The entries as the text "[0,1,...,23]", ready to splice into hand-built documents.
  const std::string values = ramp_doc()["NIFTIData"]["_ArrayData_"].dump();
  // An unknown "Note" member with nested arrays and an empty object sits before Affine inside the
  // header, so the header is skipped into and out of before the value it needs.
  const std::string affine = "\"NIFTIHeader\":{\"Note\":[1,[2,{}]],\"Affine\":" + identity_affine().dump() + "}";
  // It is placed both in a member before everything else and in the last member, so skipping must
  // cross piece boundaries at both ends of the document.
  const std::string big(3u << 20, 'x');  // spans several pieces of the file reader
  std::vector<uint8_t> ramp_bytes(24);
  for (int i = 0; i < 24; ++i) ramp_bytes[i] = static_cast<uint8_t>(i);
  // Padded after its header with empty stored blocks to over a mebibyte of base64 text.
  const std::vector<uint8_t> packed = io_detail::zlib_encode(ramp_bytes.data(), ramp_bytes.size());
  // The first two bytes of the stream are kept, then 250000 five-byte empty stored blocks follow.
  // Each block is a non-final block header byte, a length of 0 and its complement 0xFFFF. That is
  // 1250000 bytes, or about 1.67 million base64 characters. These blocks add no output, so the
  // rest of the original stream, trailer included, still checks out.
  std::vector<uint8_t> z(packed.begin(), packed.begin() + 2);
  for (int i = 0; i < 250000; ++i) z.insert(z.end(), {0, 0, 0, 0xFF, 0xFF});
  z.insert(z.end(), packed.begin() + 2, packed.end());
  // Quoted so the base64 text can be spliced in as a JSON string value.
  const std::string zipped_ramp = "\"" + io_detail::base64_encode(z.data(), z.size()) + "\"";
  struct Case {
    const char* name;
    std::string doc;
    std::string outcome;  // "" for the ramp, else the error
    bool text_only = false;  // BJData holds no duplicate members, and its writer converts
                             // the entries of a typed array
  };
  // In "too many entries", substr(1) drops the opening bracket, so the entries are "a" then 0..23:
  // 25 in all. The length refusal comes before any entry is converted. In "a nested entry",
  // substr(3) drops "[0,", leaving [0] then 1..23: 24 entries, so the length passes and the first
  // entry's type fails. In "too deep", 300 levels exceed the 256 limit even though the member
  // would be skipped.
  const Case cases[] = {
      {"unknown members everywhere",
       "{\"Before\":{\"a\":[[1,2],{\"b\":\"" + big + "\"}]}," + affine +
           ",\"NIFTIData\":{\"Extra\":[" + values + "],\"_ArrayType_\":\"uint8\",\"_ArraySize_\":[2,3,4],"
           "\"_ArrayData_\":" + values + ",\"After\":null},\"Tail\":\"" + big + "\"}",
       ""},
      {"entries before the sizes",
       "{" + affine + ",\"NIFTIData\":{\"_ArrayData_\":" + values +
           ",\"_ArrayType_\":\"uint8\",\"_ArraySize_\":[2,3,4]}}",
       ""},
      {"the last of two payloads",
       "{" + affine + ",\"NIFTIData\":{\"_ArrayType_\":\"uint8\",\"_ArraySize_\":[2,3,4],\"_ArrayData_\":[1],"
           "\"_ArrayData_\":" + values + "}}",
       "", true},
      {"the data before the header",
       "{\"NIFTIData\":{\"_ArrayType_\":\"uint8\",\"_ArraySize_\":[2,3,4],\"_ArrayData_\":" + values + "}," +
           affine + "}",
       ""},
      {"sizes and type given again after the entries",
       "{" + affine + ",\"NIFTIData\":{\"_ArrayType_\":\"int16\",\"_ArraySize_\":[4,3,2],\"_ArrayData_\":" +
           values + ",\"_ArraySize_\":[2,3,4],\"_ArrayType_\":\"uint8\"}}",
       "", true},
      {"escaped keys",
       "{\"NIFTIHeader\":{\"Aff\\u0069ne\":" + identity_affine().dump() + "},\"\\u004eIFTIData\":{\"_ArrayTyp\\u0065_\":" +
           "\"uint8\",\"_ArraySize_\":[2,3,4],\"_ArrayZip\\u0044ata_\":" + zipped_ramp + "}}",
       ""},
      {"too many entries, one of them wrong",
       "{" + affine + ",\"NIFTIData\":{\"_ArrayType_\":\"uint8\",\"_ArraySize_\":[2,3,4],\"_ArrayData_\":[\"a\"," +
           values.substr(1) + "}}",
       "_ArrayData_ length 25 != expected 24: <path>"},
      {"a nested entry",
       "{" + affine + ",\"NIFTIData\":{\"_ArrayType_\":\"uint8\",\"_ArraySize_\":[2,3,4],\"_ArrayData_\":[[0]," +
           values.substr(3) + "}}",
       "[json.exception.type_error.302] type must be number, but is array: <path>", true},
      {"too deep inside a skipped member",
       "{\"Skipped\":" + std::string(300, '[') + std::string(300, ']') + "," + affine + "}",
       "JNIfTI document nested deeper than 256 levels: <path>"},
  };
  // Each case is read as text and, unless marked text_only, as BJData, and each of those both from
  // a file and from bytes.
  for (const auto& c : cases) {
    // The BJData form is written from this parsed value, so it holds only the members the library
    // kept; the text form uses the document exactly as written, duplicates included.
    const json doc = json::parse(c.doc);  // duplicate members keep only the last
    for (const bool binary : {false, true}) {
      if (binary && c.text_only) continue;
      // Both flags request the size and element-type markers of optimized BJData containers, so
      // numeric arrays are written as typed arrays.
      const std::vector<uint8_t> bytes = binary ? json::to_bjdata(doc, true, true) : text(doc);
      const std::vector<uint8_t> as_given(c.doc.begin(), c.doc.end());
      // The .bnii suffix is what makes the file reader treat the bytes as BJData, as
      // ParserErrorsAndFileNames shows.
      const std::string p = write(binary ? "in.bnii" : "in.jnii", binary ? bytes : as_given);
      for (const bool from_file : {true, false}) {
        std::string outcome;
        try {
          // The bytes are given the file's path as their name, so error messages from both sources
          // name the same path.
          const NiftiImage img = from_file ? load_jnifti_ras(p) : parse_jnifti_bytes(binary ? bytes : as_given, binary, p);
          EXPECT_EQ(img.vol.data, ramp) << c.name << " binary " << binary;
        } catch (const std::exception& e) {
          outcome = e.what();
        }
        // The scratch path differs between the .jnii and .bnii files; replacing it with "<path>"
        // lets one expected message serve all four readings.
        const size_t at = outcome.find(p);
        if (at != std::string::npos) outcome.replace(at, p.size(), "<path>");
        EXPECT_EQ(outcome, c.outcome) << c.name << " binary " << binary << " file " << from_file;
      }
    }
  }
}

// In the 4-row affine, the column for file axis 2, (-2,0,0), lies along x. Axis 1's column,
// (0,0.8,0.6), leans most to y, and axis 0's, (0,0.6,-0.8), leans most to z. This gives perm
// {2,1,0}. The rotated columns have length sqrt(0.36+0.64) = 1, and the x column has length 2.
TEST_F(JniftiIo, AffineFormsAndSpacing) {
  // A 4-row affine keeps its last row; an annotated 3x4 matrix reads row by row.
  json doc = ramp_doc();
  // The bottom row is deliberately not (0,0,0,1), so seeing 5 in entry 15 proves the fourth row is
  // kept rather than replaced.
  doc["NIFTIHeader"]["Affine"] = json::array({{0, 0, -2, 1}, {0.6, 0.8, 0, 2}, {-0.8, 0.6, 0, 3}, {0, 0, 0, 5}});
  NiftiImage img = parse_jnifti_bytes(text(doc), false, "x");
  EXPECT_EQ(img.affine[15], 5.0f);
  EXPECT_EQ(img.perm, (std::array<int32_t, 3>{2, 1, 0}));
  // Spacing is the column length of the canonical affine.
  EXPECT_FLOAT_EQ(img.spacing[0], 2.0f);
  EXPECT_FLOAT_EQ(img.spacing[1], 1.0f);
  EXPECT_FLOAT_EQ(img.spacing[2], 1.0f);

  // An annotated matrix stores its 12 entries row-major; the boolean true stands in for 1 and
  // converts like a number.
  doc["NIFTIHeader"]["Affine"] = {{"_ArraySize_", {3, 4}},
                                  {"_ArrayData_", {2, 0, 0, 7, 0, 3, 0, 8, 0, 0, true, 9}}};
  img = parse_jnifti_bytes(text(doc), false, "x");
  // Entries 0..11 fill the first three rows in order, and the missing fourth row becomes 0,0,0,1.
  EXPECT_EQ(img.affine, (std::array<float, 16>{2, 0, 0, 7, 0, 3, 0, 8, 0, 0, 1, 9, 0, 0, 0, 1}));
}

// Each value is converted to the declared element type, then to float. The cases show that
// integers wrap into the type, that in-range fractions truncate toward zero and that booleans
// count as 0 or 1. For example, 257 as uint8 gives 1, 70000 as int16 gives 70000-65536 = 4464, and
// -1 as uint32 gives 4294967295, which rounds to 4294967296 as a float.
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
      // 2^60 + 2^36 + 1 rounds up to 2^60 + 2^37; through a double it would tie down to 2^60.
      {"single", {1152921573326323713ull, -1152921573326323713ll, 0, 0},
       {0x1.000002p+60f, -0x1.000002p+60f, 0, 0}},
      {"double", {0.1, -2.5, 7, 1e10}, {0.1f, -2.5f, 7, 1e10f}},
  };
  for (const auto& c : cases) {
    json doc = ramp_doc();
    // With sizes {4,1,1} only file axis 0 varies, and it maps to x, so the converted values appear
    // in the order given.
    doc["NIFTIData"] = {{"_ArrayType_", c.type}, {"_ArraySize_", {4, 1, 1}}, {"_ArrayData_", c.values}};
    const NiftiImage img = parse_jnifti_bytes(text(doc), false, "x");
    EXPECT_EQ(img.vol.data, c.want) << c.type;
  }
}

TEST_F(JniftiIo, DocumentErrors) {
  // Replaces the whole NIFTIData member, so a case controls exactly which annotation fields exist.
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
  // Six entries fit no accepted affine shape, so the cases using them fail on their shape or size
  // before any length check.
  const json six = json::array({1, 2, 3, 4, 5, 6});
  // Library type errors pass through unchanged apart from the appended file name.
  const std::string type_number = "[json.exception.type_error.302] type must be number, but is ";
  // Size members are range-checked differently: NIFTIData sizes run 0 to 2^63-1, while affine
  // sizes run 0 to 2^64-1. The "size overflow" product is 2^40 * 2^30 = 2^70. The
  // length-before-allocating case expects 2^20 * 2^20 * 2^10 = 2^50 doubles, yet fails on its
  // single entry without ever allocating room for them. The short zip case expects 100^3 = 1000000
  // bytes. A number given as the size counts as rank 1, and null counts as rank 0.
  const ErrorCase cases[] = {
      {"no data", {{"NIFTIHeader", {{"Affine", identity_affine()}}}},
       "JNIfTI file must have NIFTIHeader and NIFTIData top-level fields: in.jnii"},
      {"array root", json::array({1}), "JNIfTI file must have NIFTIHeader and NIFTIData top-level fields: in.jnii"},
      {"no affine", {{"NIFTIHeader", json::object()}, {"NIFTIData", 1}},
       "NIFTIHeader.Affine missing in JNIfTI input: in.jnii"},
      {"affine string", with_affine("eye"),
       "NIFTIHeader.Affine must be a nested JSON array or a JData annotated matrix: in.jnii"},
      {"affine object without size", with_affine({{"_ArrayData_", six}}),
       "NIFTIHeader.Affine must be a nested JSON array or a JData annotated matrix: in.jnii"},
      {"affine 2 rows", with_affine({{1, 0, 0, 0}, {0, 1, 0, 0}}), "NIFTIHeader.Affine must have 3 or 4 rows: in.jnii"},
      {"affine short row", with_affine({{1, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}}),
       "NIFTIHeader.Affine row must be length-4 array: in.jnii"},
      {"affine string entry", with_affine({{1, 0, 0, "a"}, {0, 1, 0, 0}, {0, 0, 1, 0}}),
       type_number + "string: in.jnii"},
      {"annotated 1-D", with_affine({{"_ArraySize_", {12}}, {"_ArrayData_", six}}),
       "NIFTIHeader.Affine: annotated _ArraySize_ must be 2D: in.jnii"},
      {"annotated 3x3", with_affine({{"_ArraySize_", {3, 3}}, {"_ArrayData_", six}}),
       "NIFTIHeader.Affine annotated shape must be 3x4 or 4x4: in.jnii"},
      {"annotated negative rows", with_affine({{"_ArraySize_", {-3, 4}}, {"_ArrayData_", six}}),
       "NIFTIHeader.Affine annotated shape must be 3x4 or 4x4: in.jnii"},
      {"annotated 4x4 of 12", with_affine({{"_ArraySize_", {4, 4}}, {"_ArrayData_", json(std::vector<int>(12, 0))}}),
       "NIFTIHeader.Affine: _ArrayData_ length mismatch: in.jnii"},
      {"annotated huge float size", with_affine({{"_ArraySize_", {1e300, 4}}, {"_ArrayData_", six}}),
       "NIFTIHeader.Affine._ArraySize_ value 1e+300 is out of range (0 to 18446744073709551615): in.jnii"},
      {"data not struct", with_data(json::array({1, 2})),
       "NIFTIData must be a JData annotated array with _ArrayType_ + _ArraySize_ (got non-struct or missing fields): in.jnii"},
      {"type not string", with_data({{"_ArrayType_", 3}, {"_ArraySize_", {1, 1, 1}}}),
       "[json.exception.type_error.302] type must be string, but is number: in.jnii"},
      {"size boolean", with_data({{"_ArrayType_", "uint8"}, {"_ArraySize_", {1, true, 1}}}), type_number + "boolean: in.jnii"},
      {"size string", with_data({{"_ArrayType_", "uint8"}, {"_ArraySize_", "abc"}}), type_number + "string: in.jnii"},
      {"size negative", with_data({{"_ArrayType_", "uint8"}, {"_ArraySize_", {2, -1, 3}}, {"_ArrayData_", json::array()}}),
       "NIFTIData._ArraySize_ value -1 is out of range (0 to 9223372036854775807): in.jnii"},
      {"size overflow", with_data({{"_ArrayType_", "uint8"}, {"_ArraySize_", {1ll << 40, 1ll << 30, 1}}, {"_ArrayData_", json::array()}}),
       "NIFTIData _ArraySize_ too large: in.jnii"},
      {"size NaN-like float", with_data({{"_ArrayType_", "uint8"}, {"_ArraySize_", {1e19, 1, 1}}}),
       "NIFTIData._ArraySize_ value 1e+19 is out of range (0 to 9223372036854775807): in.jnii"},
      {"float16", with_data({{"_ArrayType_", "float16"}, {"_ArraySize_", {1, 1, 1}}}), "unsupported _ArrayType_: float16: in.jnii"},
      {"no payload", with_data({{"_ArrayType_", "uint8"}, {"_ArraySize_", {1, 1, 1}}}),
       "NIFTIData has neither _ArrayZipData_ nor _ArrayData_: in.jnii"},
      {"zip gzip", with_data({{"_ArrayType_", "uint8"}, {"_ArraySize_", {1, 1, 1}}, {"_ArrayZipType_", "gzip"}, {"_ArrayZipData_", ""}}),
       "unsupported _ArrayZipType_: gzip (only 'zlib'): in.jnii"},
      {"zip number", with_data({{"_ArrayType_", "uint8"}, {"_ArraySize_", {1, 1, 1}}, {"_ArrayZipData_", 5}}),
       "_ArrayZipData_ has unexpected type: in.jnii"},
      {"zip too short for size", with_data({{"_ArrayType_", "uint8"}, {"_ArraySize_", {100, 100, 100}}, {"_ArrayZipData_", {120, 156, 3, 0}}}),
       "zlib decode failed (corrupt, or not 1000000 bytes): in.jnii"},
      {"data length", with_data({{"_ArrayType_", "uint8"}, {"_ArraySize_", {2, 2, 2}}, {"_ArrayData_", {1, 2, 3}}}),
       "_ArrayData_ length 3 != expected 8: in.jnii"},
      {"data length before allocating", with_data({{"_ArrayType_", "double"}, {"_ArraySize_", {1ll << 20, 1ll << 20, 1ll << 10}}, {"_ArrayData_", {1}}}),
       "_ArrayData_ length 1 != expected 1125899906842624: in.jnii"},
      {"data string entry", with_data({{"_ArrayType_", "uint8"}, {"_ArraySize_", {1, 1, 1}}, {"_ArrayData_", {"a"}}}),
       type_number + "string: in.jnii"},
      {"double from boolean", with_data({{"_ArrayType_", "double"}, {"_ArraySize_", {1, 1, 1}}, {"_ArrayData_", {true}}}),
       type_number + "boolean: in.jnii"},
      {"int32 from huge float", with_data({{"_ArrayType_", "int32"}, {"_ArraySize_", {1, 1, 1}}, {"_ArrayData_", {1e12}}}),
       "NIFTIData._ArrayData_ value 1000000000000.0 is out of range (-2147483648 to 2147483647): in.jnii"},
      {"int64 direct", with_data({{"_ArrayType_", "int64"}, {"_ArraySize_", {1, 1, 1}}, {"_ArrayData_", {1}}}),
       "unsupported _ArrayType_ for direct read: int64: in.jnii"},
      {"empty int64", with_data({{"_ArrayType_", "int64"}, {"_ArraySize_", {0, 1, 1}}, {"_ArrayData_", json::array()}}),
       "unsupported _ArrayType_ in JNIfTI input: int64: in.jnii"},
      {"data object", with_data({{"_ArrayType_", "uint8"}, {"_ArraySize_", {1, 1, 1}}, {"_ArrayData_", json::object()}}),
       "_ArrayData_ has unexpected type: in.jnii"},
      {"rank 4", with_data({{"_ArrayType_", "uint8"}, {"_ArraySize_", {1, 1, 2, 1}}, {"_ArrayData_", {1, 2}}}),
       "korvex JNIfTI input must be a 3D scalar volume (got rank 4): in.jnii"},
      {"rank 1 from a number", with_data({{"_ArrayType_", "uint8"}, {"_ArraySize_", 5}, {"_ArrayData_", {1, 2, 3, 4, 5}}}),
       "korvex JNIfTI input must be a 3D scalar volume (got rank 1): in.jnii"},
      {"rank 0 from null", with_data({{"_ArrayType_", "uint8"}, {"_ArraySize_", nullptr}, {"_ArrayData_", {7}}}),
       "korvex JNIfTI input must be a 3D scalar volume (got rank 0): in.jnii"},
  };
  // error_of(json) always uses the text form, so each expected message is for text input.
  for (const auto& c : cases) EXPECT_EQ(error_of(c.doc), c.message) << c.name;

  // A NaN affine column cannot be written as JSON text; BJData can hold it.
  json nan_doc = with_affine({{"_ArraySize_", {3, 4}},
                              {"_ArrayData_", {std::nan(""), 1, 0, 0, std::nan(""), 0, 1, 0, std::nan(""), 0, 0, 0}}});
  EXPECT_EQ(error_of(json::to_bjdata(nan_doc, true, true), true),
            "cannot derive orientation from affine (file axis 0): in.jnii");
  // A zero first column has length 0, so the orientation step gets past it and the voxel-size
  // check refuses it.
  json zero_size = with_affine({{0, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}});
  EXPECT_EQ(error_of(zero_size), "voxel size must be positive and finite: in.jnii");
}

// The JSON library's parse errors name the file and the byte where the parse stopped.
TEST_F(JniftiIo, ParserErrorsAndFileNames) {
  // The library parser is used without comment support, so the leading "//" fails at byte 1.
  const std::string comment = "// c\n" + ramp_doc().dump();
  // The error falls on the last byte, so the expected offset is the document's length.
  const std::string trailing = ramp_doc().dump() + " x";
  const std::pair<std::string, std::string> parse_errors[] = {
      {"", "[json.exception.parse_error.101] parse error at byte 1: syntax error while parsing value - "
           "unexpected end of input; expected '[', '{', or a literal: in.jnii"},
      {comment, "[json.exception.parse_error.101] parse error at byte 1: syntax error while parsing value - "
                "invalid literal; last read: '/': in.jnii"},
      // The library echoes what it read since its last number.
      {trailing, "[json.exception.parse_error.101] parse error at byte " + std::to_string(trailing.size()) +
                     ": syntax error while parsing value - invalid literal; last read: '23]}} x'; expected end of "
                     "input: in.jnii"},
  };
  // The first 20 characters label a failure; the empty document labels with an empty string.
  for (const auto& [doc, says] : parse_errors)
    EXPECT_EQ(error_of(std::vector<uint8_t>(doc.begin(), doc.end())), says) << doc.substr(0, 20);

  // BJData by the exact suffixes .bnii and .BNII only; the rest are JSON text.
  const std::vector<uint8_t> bj = json::to_bjdata(ramp_doc(), true, true);
  // The exact lower-case and upper-case suffixes both select BJData.
  for (const char* name : {"brain.bnii", "BRAIN.BNII"}) {
    EXPECT_EQ(load_jnifti_ras(write(name, bj)).vol.data.size(), 24u) << name;
  }
  // A BJData object starts with '{', which the JSON text parser accepts, so the mismatched-form
  // failure always comes at byte 2.
  for (const char* name : {"brain.Bnii", "brain.jnii"}) {
    const std::string p = write(name, bj);
    try {
      load_jnifti_ras(p);
      ADD_FAILURE() << name;
    } catch (const std::runtime_error& e) {
      const std::string m = e.what();
      EXPECT_EQ(m.rfind("[json.exception.parse_error.101] parse error at byte 2: ", 0), 0u) << m;
      // The message ends with ": " and the full path.
      EXPECT_EQ(m.substr(m.size() - p.size() - 2), ": " + p) << m;
    }
  }
  // Any suffix other than the two BJData ones, here .json, is read as JSON text.
  EXPECT_EQ(load_jnifti_ras(write("brain.json", text(ramp_doc()))).vol.data.size(), 24u);
  // `dir` is the test's scratch directory, where this file was never created.
  const std::string missing = (dir / "none.jnii").string();
  try {
    load_jnifti_ras(missing);
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    // The open failure carries the system's reason for the failure.
    EXPECT_EQ(std::string(e.what()), "failed to open " + missing + " for reading: No such file or directory");
  }
  try {
    // A directory opens but cannot be read as a document, and it gets its own message.
    load_jnifti_ras(dir.string());
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "failed to read " + dir.string() + ": a folder");
  }
}

// A zero size yields no voxels, but the other dimensions are still reported: ny stays 3.
TEST_F(JniftiIo, EmptyVolumeAndBinaryPayload) {
  json doc = ramp_doc();
  doc["NIFTIData"] = {{"_ArrayType_", "uint8"}, {"_ArraySize_", {0, 3, 4}}, {"_ArrayData_", json::array()}};
  NiftiImage img = parse_jnifti_bytes(text(doc), false, "x");
  EXPECT_TRUE(img.vol.data.empty());
  EXPECT_EQ(img.vol.ny, 3);

  // A binary value comes back from BJData as a typed uint8 array.
  doc["NIFTIData"] = {{"_ArrayType_", "uint8"}, {"_ArraySize_", {1, 1, 3}}, {"_ArrayData_", json::binary({9, 8, 7})}};
  // With sizes {1,1,3} only file axis 2 varies, so the three bytes keep their order in the
  // canonical data.
  img = parse_jnifti_bytes(json::to_bjdata(doc, true, true), true, "x");
  EXPECT_EQ(img.vol.data, (std::vector<float>{9, 8, 7}));
}

// Builds an annotated array whose payload is the zlib stream of `raw`, base64-encoded as a JSON
// string, with the zip type given explicitly.
json zipped(const std::string& type, json size, const std::vector<uint8_t>& raw) {
  const std::vector<uint8_t> z = io_detail::zlib_encode(raw.data(), raw.size());
  return {{"_ArrayType_", type}, {"_ArraySize_", std::move(size)}, {"_ArrayZipType_", "zlib"},
          {"_ArrayZipData_", io_detail::base64_encode(z.data(), z.size())}};
}

// Splits elements into byte planes: byte b of element e moves to b*n + e. With width 4 and 24
// elements, byte 1 of element 0 goes to index 24. Callers pass a length that is a whole multiple
// of width.
std::vector<uint8_t> shuffled(const std::vector<uint8_t>& raw, size_t width) {
  // Floor division; any remainder bytes would stay zero in the output.
  const size_t n = raw.size() / width;
  std::vector<uint8_t> out(raw.size());
  for (size_t e = 0; e < n; ++e)
    for (size_t b = 0; b < width; ++b) out[b * n + e] = raw[e * width + b];
  return out;
}

TEST_F(JniftiIo, CompressedPayloads) {
  std::vector<float> values(2 * 3 * 4);
  // These values are not short binary fractions, so an exact float comparison would catch any
  // mishandled byte.
  for (size_t i = 0; i < values.size(); ++i) values[i] = 1.0f / (1.0f + i) - 0.3f;
  std::vector<uint8_t> raw(values.size() * 4);
  // The bytes are copied in the machine's own order, which the reader must decode back to the same
  // floats.
  std::memcpy(raw.data(), values.data(), raw.size());
  json doc = ramp_doc();

  // Shuffled single precision reads back bit for bit, as does an unshuffled copy.
  for (const auto& [bytes, shuffle] : std::vector<std::pair<std::vector<uint8_t>, int>>{
           {shuffled(raw, 4), 4}, {raw, 0}}) {
    // Shuffle 4 matches the 4-byte single type for the shuffled bytes; 0 marks the plain copy.
    doc["NIFTIData"] = zipped("single", {2, 3, 4}, bytes);
    doc["NIFTIData"]["_ArrayShuffle_"] = shuffle;
    const NiftiImage img = parse_jnifti_bytes(text(doc), false, "x");
    // The check uses the same file-to-canonical mapping as the uint8 ramp test.
    for (int i = 0; i < 2; ++i)
      for (int j = 0; j < 3; ++j)
        for (int k = 0; k < 4; ++k)
          ASSERT_EQ(img.vol.data[(k * 3 + j) * 2 + i], values[(i * 3 + j) * 4 + k]) << shuffle;
  }
  // The zlib stream as an array of byte values (with the type defaulting to zlib).
  const std::vector<uint8_t> u8{5, 6, 7, 8};
  // With sizes {1,2,2}, file voxel (0,j,k) holds u8[j*2+k] and lands at canonical index k*2+j. So
  // canonical order reads 5, 7, 6, 8.
  doc["NIFTIData"] = zipped("uint8", {1, 2, 2}, u8);
  const std::vector<uint8_t> z = io_detail::zlib_encode(u8.data(), u8.size());
  // Assigning the byte vector to JSON makes an array of numbers, replacing the base64 string.
  doc["NIFTIData"]["_ArrayZipData_"] = z;
  doc["NIFTIData"].erase("_ArrayZipType_");
  EXPECT_EQ(parse_jnifti_bytes(text(doc), false, "x").vol.data, (std::vector<float>{5, 7, 6, 8}));
}

TEST_F(JniftiIo, CompressedPayloadErrors) {
  const std::vector<uint8_t> u8(8, 1);
  // `edit` runs on the NIFTIData member after zipping, so each case changes just one field of an
  // otherwise valid payload.
  auto with = [&](const std::string& type, json size, const std::vector<uint8_t>& raw, auto edit) {
    json doc = ramp_doc();
    doc["NIFTIData"] = zipped(type, std::move(size), raw);
    edit(doc["NIFTIData"]);
    return doc;
  };
  // For cases that need no edit.
  auto none = [](json&) {};
  // "size mismatch" expects 3*3*1 = 9 bytes, but the stream holds 8. "empty expected" declares no
  // voxels, but 8 bytes decode. With nothing expected, decoding stops with its own message once
  // output passes 1048576 bytes. "AAAAAAAA" is valid base64 but not a valid stream, while "abc"
  // has a length that base64 cannot have.
  const ErrorCase cases[] = {
      {"zipped int64", with("int64", {1, 1, 1}, u8, none), "unsupported _ArrayType_ in JNIfTI input: int64: in.jnii"},
      {"shuffle on bytes", with("uint8", {2, 2, 2}, u8, [](json& d) { d["_ArrayShuffle_"] = 4; }),
       "_ArrayShuffle_=4 does not match the element size for uint8 (1 bytes): in.jnii"},
      {"bit shuffle", with("uint8", {2, 2, 2}, u8, [](json& d) { d["_ArrayShuffle_"] = -1; }),
       "_ArrayShuffle_ negative (bit-shuffle) not supported: in.jnii"},
      {"float shuffle", with("uint8", {2, 2, 2}, u8, [](json& d) { d["_ArrayShuffle_"] = 4.0; }),
       "_ArrayShuffle_ must be an integer: in.jnii"},
      {"bool shuffle", with("uint8", {2, 2, 2}, u8, [](json& d) { d["_ArrayShuffle_"] = true; }),
       "_ArrayShuffle_ must be an integer: in.jnii"},
      {"size mismatch", with("uint8", {3, 3, 1}, u8, none), "zlib decode failed (corrupt, or not 9 bytes): in.jnii"},
      {"empty expected", with("uint8", {0, 3, 1}, u8, none), "_ArrayZipData_ decompressed to 8 bytes, expected 0: in.jnii"},
      {"empty expected, 1 MiB + 1 decoded", with("uint8", {0, 3, 1}, std::vector<uint8_t>((1u << 20) + 1, 0), none),
       "zlib decode failed (output exceeds 1048576 bytes): in.jnii"},
      {"corrupt", with("uint8", {2, 2, 2}, u8, [](json& d) { d["_ArrayZipData_"] = "AAAAAAAA"; }),
       "zlib decode failed (corrupt, or not 8 bytes): in.jnii"},
      {"bad base64", with("uint8", {2, 2, 2}, u8, [](json& d) { d["_ArrayZipData_"] = "abc"; }),
       "base64 decode failed: in.jnii"},
      {"zip type number", with("uint8", {2, 2, 2}, u8, [](json& d) { d["_ArrayZipType_"] = 1; }),
       "[json.exception.type_error.302] type must be string, but is number: in.jnii"},
      {"zip array entry huge", with("uint8", {2, 2, 2}, u8, [](json& d) { d["_ArrayZipData_"] = {1e20}; }),
       "NIFTIData._ArrayZipData_ value 1e+20 is out of range (-2147483648 to 2147483647): in.jnii"},
  };
  // Each message is checked against the text form only.
  for (const auto& c : cases) EXPECT_EQ(error_of(c.doc), c.message) << c.name;
}

// The ramp document with `key` of its annotated array set to `value`, over a zipped
// payload when `zip`.
json with_member(const std::string& key, json value, bool zip = false) {
  // Starts from the direct ramp; zip switches to a zipped payload of 24 ones so that zip-related
  // members have a payload to apply to.
  json doc = ramp_doc();
  if (zip) doc["NIFTIData"] = zipped("uint8", {2, 3, 4}, std::vector<uint8_t>(24, 1));
  doc["NIFTIData"][key] = std::move(value);
  return doc;
}

// The outcome of reading a document: its voxels and affine, or the refusal.
std::string outcome(const std::string& doc) {
  try {
    const NiftiImage img = parse_jnifti_bytes(std::vector<uint8_t>(doc.begin(), doc.end()), false, "in.jnii");
    // On success the string starts with '[' from the voxel array; a refusal message does not start
    // with '['.
    return json(img.vol.data).dump() + " " + json(img.affine).dump();
  } catch (const std::exception& e) {
    return e.what();
  }
}

// A member given again replaces the earlier one, payload included, as the JSON library
// has it: the reader reads the document the library would keep.
TEST_F(JniftiIo, MembersGivenAgainFollowTheLast) {
  const std::string header = "\"NIFTIHeader\":{\"Affine\":" + identity_affine().dump() + "}";
  // This affine swaps the first two axes, so reading the wrong header changes the voxel order and
  // the outcome string.
  const std::string permuted = R"("NIFTIHeader":{"Affine":[[0,1,0,0],[1,0,0,0],[0,0,1,0]]})";
  auto data = [](const json& d) { return "\"NIFTIData\":" + d.dump(); };
  const json direct = ramp_doc()["NIFTIData"];
  // Twenty-four 9s differ from the ramp, so the outcome shows which payload won.
  const json other = zipped("uint8", {2, 3, 4}, std::vector<uint8_t>(24, 9));
  // The same zipped member with an undecodable stream; if it were read instead of the later
  // member, the read would fail.
  json broken = other;
  broken["_ArrayZipData_"] = "AAAAAAAA";
  std::vector<float> values(24);
  // Adding 0.25 gives nonzero bytes in every byte plane, so reading with the wrong shuffle width
  // would give different floats.
  for (size_t i = 0; i < values.size(); ++i) values[i] = 0.25f + static_cast<float>(i);
  std::vector<uint8_t> raw(values.size() * 4);
  std::memcpy(raw.data(), values.data(), raw.size());
  const json shuffled_zip = zipped("single", {2, 3, 4}, shuffled(raw, 4));
  // The first _ArrayShuffle_ is 0 and the second is 4; only the last matches the shuffled bytes,
  // so the document reads only if the later width wins.
  const std::string shuffled_data = "{\"_ArrayType_\":\"single\",\"_ArraySize_\":[2,3,4],\"_ArrayShuffle_\":0,"
                                    "\"_ArrayZipData_\":" + shuffled_zip["_ArrayZipData_"].dump() + ",\"_ArrayShuffle_\":4}";
  struct Case {
    const char* name;
    std::string doc;
    std::string error;  // of the document the library keeps; "" when it reads
  };
  const Case cases[] = {
      {"a zipped, then a direct NIFTIData", "{" + header + "," + data(broken) + "," + data(direct) + "}", ""},
      {"a direct, then a zipped NIFTIData", "{" + header + "," + data(direct) + "," + data(other) + "}", ""},
      {"a NIFTIData without payload last",
       "{" + header + "," + data(other) + "," + data({{"_ArrayType_", "uint8"}, {"_ArraySize_", {2, 3, 4}}}) + "}",
       "NIFTIData has neither _ArrayZipData_ nor _ArrayData_: in.jnii"},
      {"two zipped payloads",
       "{" + header + ",\"NIFTIData\":{\"_ArrayType_\":\"uint8\",\"_ArraySize_\":[2,3,4],\"_ArrayZipData_\":\"AAAAAAAA\","
       "\"_ArrayZipData_\":" + other["_ArrayZipData_"].dump() + "}}",
       ""},
      {"two headers", "{" + permuted + "," + data(direct) + "," + header + "}", ""},
      {"two affines", "{\"NIFTIHeader\":{\"Affine\":[1],\"Affine\":[[0,1,0,0],[1,0,0,0],[0,0,1,0]]}," + data(direct) + "}",
       ""},
      {"two shuffle widths", "{" + header + ",\"NIFTIData\":" + shuffled_data + "}", ""},
  };
  // Reparsing and dumping keeps only the last of each duplicate member; that reduced document sets
  // the expected outcome.
  for (const auto& c : cases) {
    const std::string kept = json::parse(c.doc).dump();
    const std::string want = outcome(kept);
    // The raw text, duplicates included, must give the same voxels and affine, or the same
    // refusal.
    EXPECT_EQ(outcome(c.doc), want) << c.name;
    if (c.error.empty()) {
      EXPECT_EQ(want[0], '[') << c.name << ": " << want;  // the voxels
    } else {
      EXPECT_EQ(want, c.error) << c.name;
    }
  }
}

// Members kept whole are refused past a small bound as they are read, naming the member,
// the bound and the file; within it they reach the usual checks. Values a refusal shows
// are cut short. Long numbers are refused in every member.
TEST_F(JniftiIo, MembersKeptWholeAreBounded) {
  // Replaces only the Affine value in the ramp document.
  auto with_affine = [](json affine) {
    json doc = ramp_doc();
    doc["NIFTIHeader"]["Affine"] = std::move(affine);
    return doc;
  };
  // Rows of 4 numbers after a first row of `first`: 16 + first values in all.
  auto rows = [](int first, json entry = 0) {
    // The nested row arrays count as values as well. So rows(17) holds 17 + 12 numbers plus 4
    // arrays, 33 in all, one past the bound, while rows(16) holds exactly 32 and reaches the
    // row-length check.
    json a = json::array({json(std::vector<json>(first, entry))});
    for (int r = 0; r < 3; ++r) a.push_back({1, 0, 0, 0});
    return a;
  };
  std::string accented = "a";
  // 1 + 25*2 = 51 bytes, within the 64-byte bound, so the type name reaches the usual check.
  for (int i = 0; i < 25; ++i) accented += "\xc3\xa9";
  std::string cut = "a";
  // The shown value is cut at 40 bytes. "a" plus 19 two-byte characters is 39 bytes, and the 20th
  // character would straddle byte 40, so the cut falls before it rather than splitting it.
  for (int i = 0; i < 19; ++i) cut += "\xc3\xa9";
  // Shared tail of the refusals for kept string members longer than the bound.
  const std::string longer = " holds a string longer than 64 bytes: in.jnii";
  // The annotated affine counts 2 sizes + 29 entries + its 2 arrays = 33 values. Eight sizes pass
  // the bound and fail on rank, while nine are refused outright. A one-entry shuffle array is
  // within bound and then fails as not an integer.
  const ErrorCase cases[] = {
      {"affine of 32 values", with_affine(rows(16)), "NIFTIHeader.Affine row must be length-4 array: in.jnii"},
      {"affine of 33 values", with_affine(rows(17)), "NIFTIHeader.Affine holds more than 32 values: in.jnii"},
      {"annotated affine of 33 values",
       with_affine({{"_ArraySize_", {4, 4}}, {"_ArrayData_", std::vector<int>(29, 0)}}),
       "NIFTIHeader.Affine holds more than 32 values: in.jnii"},
      {"a string of 65 bytes in the affine", with_affine(rows(4, std::string(65, 's'))), "NIFTIHeader.Affine" + longer},
      {"8 sizes", with_member("_ArraySize_", {2, 3, 4, 1, 1, 1, 1, 1}),
       "korvex JNIfTI input must be a 3D scalar volume (got rank 8): in.jnii"},
      {"9 sizes", with_member("_ArraySize_", std::vector<int>(9, 1)), "NIFTIData._ArraySize_ holds more than 8 values: in.jnii"},
      {"a type of 64 bytes", with_member("_ArrayType_", std::string(64, 't')),
       "unsupported _ArrayType_: " + std::string(40, 't') + "...: in.jnii"},
      {"a type of 65 bytes", with_member("_ArrayType_", std::string(65, 't')), "NIFTIData._ArrayType_" + longer},
      {"a type cut inside a character", with_member("_ArrayType_", accented), "unsupported _ArrayType_: " + cut + "...: in.jnii"},
      {"a zip type of 50 bytes", with_member("_ArrayZipType_", std::string(50, 'z'), true),
       "unsupported _ArrayZipType_: " + std::string(40, 'z') + "... (only 'zlib'): in.jnii"},
      {"a zip type of 65 bytes", with_member("_ArrayZipType_", std::string(65, 'z'), true),
       "NIFTIData._ArrayZipType_" + longer},
      {"a shuffle of 1 value", with_member("_ArrayShuffle_", {4}, true), "_ArrayShuffle_ must be an integer: in.jnii"},
      {"a shuffle of 9 values", with_member("_ArrayShuffle_", std::vector<int>(9, 4), true),
       "NIFTIData._ArrayShuffle_ holds more than 8 values: in.jnii"},
  };
  // Each bound must be enforced with the same message in both forms.
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(c.doc), c.message) << c.name;
    EXPECT_EQ(error_of(json::to_bjdata(c.doc, true, true), true), c.message) << c.name << " in BJData";
  }
  // A number is refused past 512 bytes in any member, kept or skipped, in JSON text and as
  // high-precision digits in BJData; one of 512 bytes is read as the number it writes, and
  // refused alike when no double holds it, however short.
  const std::string one = "1." + std::string(509, '0') + "1", four = "4e" + std::string(510, '0');
  // `digits` is 513 bytes, one past the bound. `nines` is only 400 bytes but is about 10^400,
  // which no double holds. `huge` and `tiny` are short but also beyond a double.
  const std::string digits = "2" + std::string(512, '0'), nines = std::string(400, '9'), huge = "2e399",
                    tiny = "-1e400";
  // A refused long number is shown by its first 40 bytes, "2" and 39 zeros, followed by "...".
  const std::string refused = " holds a number longer than 512 bytes (2" + std::string(39, '0') + "...): in.jnii";
  const std::string beyond = " holds a number beyond the range of a double (";
  // One document places the number in an unknown header member (Dim), and the other in an unknown
  // top-level member (Junk), so both paths, kept and skipped, are covered.
  json header_member = ramp_doc(), unknown_member = ramp_doc();
  header_member["NIFTIHeader"]["Dim"] = {3, "#"};
  unknown_member["Junk"] = {{"_ArrayData_", {"#"}}};
  const struct {
    const char* name;
    json doc;  // with the string "#" where the number goes
    // A reference to one of the number strings above, which outlive the array.
    const std::string& number;
    std::string message;
  } numbers[] = {
      {"an affine entry of 512 bytes", with_affine({{"#", 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}}), one, "no error"},
      {"an affine entry of 513 bytes", with_affine({{"#", 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}}), digits,
       "NIFTIHeader.Affine" + refused},
      {"a size of 512 bytes", with_member("_ArraySize_", {2, 3, "#"}), four, "no error"},
      {"a size of 513 bytes", with_member("_ArraySize_", {2, 3, "#"}), digits, "NIFTIData._ArraySize_" + refused},
      {"an entry of 513 bytes", with_member("_ArrayData_", {"#"}), digits, "NIFTIData._ArrayData_" + refused},
      {"a header member of 513 bytes", header_member, digits, "NIFTIHeader.Dim" + refused},
      {"an unknown member of 513 bytes", unknown_member, digits, "Junk" + refused},
      {"an affine entry of 2e399", with_affine({{"#", 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}}), huge,
       "NIFTIHeader.Affine" + beyond + "2e399): in.jnii"},
      {"an entry of -1e400", with_member("_ArrayData_", {"#"}), tiny,
       "NIFTIData._ArrayData_" + beyond + "-1e400): in.jnii"},
      {"an unknown member of 400 digits", unknown_member, nines,
       "Junk" + beyond + std::string(40, '9') + "...): in.jnii"},
  };
  // with_number places the number text where the "#" string stands in the dumped document,
  // producing text or BJData to suit the form read.
  for (const auto& c : numbers) {
    for (bool binary : {false, true})
      EXPECT_EQ(error_of(test_json::with_number(c.doc.dump(), c.number, binary), binary), c.message)
          << c.name << (binary ? " in BJData" : "");
  }
}

// Every header number converted to an integer is refused, naming its field, its value and
// the file, when it has a fraction or lies outside the target's range.
TEST_F(JniftiIo, HeaderIntegersAreRangeChecked) {
  // Sets only the NIFTIData sizes, keeping the 24-entry ramp payload.
  auto sized = [](json size) {
    json doc = ramp_doc();
    doc["NIFTIData"]["_ArraySize_"] = std::move(size);
    return doc;
  };
  // The annotated affine keeps 12 identity entries, so only its sizes vary.
  auto affine_sized = [](json size) {
    json doc = ramp_doc();
    doc["NIFTIHeader"]["Affine"] = {{"_ArraySize_", std::move(size)}, {"_ArrayData_", {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0}}};
    return doc;
  };
  // Shuffle widths are tested on a zipped payload, where the width is actually read.
  auto shuffle = [](json width) { return with_member("_ArrayShuffle_", std::move(width), true); };
  // Sizes are checked against the range of a signed 64-bit count; shuffle widths against a signed
  // 32-bit integer.
  const std::string size_range = " is out of range (0 to 9223372036854775807): in.jnii";
  const std::string i32_range = " is out of range (-2147483648 to 2147483647): in.jnii";
  const ErrorCase cases[] = {
      {"fractional size", sized({2.5, 3, 4}), "NIFTIData._ArraySize_ value 2.5 is not an integer: in.jnii"},
      {"negative float size", sized({-2.0, 3, 4}), "NIFTIData._ArraySize_ value -2.0" + size_range},
      {"size past 2^63", sized({9223372036854775808ull, 1, 1}),
       "NIFTIData._ArraySize_ value 9223372036854775808" + size_range},
      {"fractional affine rows", affine_sized({3.5, 4}),
       "NIFTIHeader.Affine._ArraySize_ value 3.5 is not an integer: in.jnii"},
      {"negative float affine rows", affine_sized({-3.0, 4}),
       "NIFTIHeader.Affine._ArraySize_ value -3.0 is out of range (0 to 18446744073709551615): in.jnii"},
      {"shuffle 2^40", shuffle(1ll << 40), "NIFTIData._ArrayShuffle_ value 1099511627776" + i32_range},
      // 2^32 + 1 would otherwise read as width 1, the element size, and pass.
      {"shuffle 2^32 + 1", shuffle(4294967297ll), "NIFTIData._ArrayShuffle_ value 4294967297" + i32_range},
      {"shuffle -2^40", shuffle(-(1ll << 40)), "NIFTIData._ArrayShuffle_ value -1099511627776" + i32_range},
      {"shuffle 2^64 - 1", shuffle(18446744073709551615ull),
       "NIFTIData._ArrayShuffle_ value 18446744073709551615" + i32_range},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.doc), c.message) << c.name;
  // Integral floating-point sizes are sizes.
  EXPECT_EQ(parse_jnifti_bytes(text(sized({2.0, 3.0, 4})), false, "x").vol.data.size(), 24u);
  EXPECT_EQ(parse_jnifti_bytes(text(affine_sized({3.0, 4.0})), false, "x").affine[15], 1.0f);
}

// The declared canonical grid is shown before the payload is decoded (a broken stream
// fails only after it), and a throwing check refuses the input.
TEST_F(JniftiIo, DeclaredGridSeenBeforeDecoding) {
  // With this affine, file axis 0 (length 2) lies along y and file axis 1 (length 3) along x. So
  // the declared canonical grid is nz 4, ny 2, nx 3.
  json doc = ramp_doc();
  doc["NIFTIHeader"]["Affine"] = json::array({{0, 1, 0, 0}, {1, 0, 0, 0}, {0, 0, 1, 0}});
  doc["NIFTIData"] = zipped("uint8", {2, 3, 4}, std::vector<uint8_t>(24, 1));
  // Eight base64 characters decode, but not as a valid stream, so decoding fails after the grid
  // has been reported.
  doc["NIFTIData"]["_ArrayZipData_"] = "AAAAAAAA";
  DeclaredGrid seen;
  // The callback only records the grid; the throw comes from decoding afterwards.
  EXPECT_THROW(parse_jnifti_bytes(text(doc), false, "x", [&](const DeclaredGrid& d) { seen = d; }), std::runtime_error);
  EXPECT_EQ((std::array<int64_t, 3>{seen.nz, seen.ny, seen.nx}), (std::array<int64_t, 3>{4, 2, 3}));
  // The zipped payload's bytes (the base64 text's 8 characters hold 6) and its 24 elements.
  EXPECT_EQ(seen.compressed, 6u);
  EXPECT_EQ(seen.decoded, 24u);
  seen = DeclaredGrid();
  // A direct payload reports no compressed or decoded byte counts.
  parse_jnifti_bytes(text(ramp_doc()), false, "x", [&](const DeclaredGrid& d) { seen = d; });
  EXPECT_EQ(seen.compressed, 0u);
  EXPECT_EQ(seen.decoded, 0u);
  try {
    // A throwing callback's message gets the file name appended, like the reader's own refusals.
    parse_jnifti_bytes(text(ramp_doc()), false, "x", [](const DeclaredGrid&) { throw std::runtime_error("too large"); });
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "too large: x");
  }
  // With the header first, the grid is refused as the entries begin, before the rest of
  // the document (here broken) is read.
  const std::string head = ramp_doc().dump();
  // The text stops partway into the entries, so a reader that waited for the whole document would
  // report a parse error instead of the callback's refusal.
  const std::string cut = head.substr(0, head.find("\"_ArrayData_\":[") + 16) + "1,2,";
  // This message already ends with the name; the reader leaves it unchanged rather than appending
  // the name again.
  try {
    parse_jnifti_bytes(std::vector<uint8_t>(cut.begin(), cut.end()), false, "x",
                       [](const DeclaredGrid&) { throw std::runtime_error("too large: x"); });
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "too large: x");  // named once
  }
  // Entries before their sizes are read in a second reading, once the grid has passed;
  // a file that changes in between is refused.
  auto data_first = [](json size) {
    return text({{"NIFTIHeader", {{"Affine", identity_affine()}}},
                 {"NIFTIData", {{"_ArrayData_", ramp_doc()["NIFTIData"]["_ArrayData_"]},
                                {"_ArrayType_", "uint8"}, {"_ArraySize_", std::move(size)}}}});
  };
  // Written once; its 24 entries match sizes {2,3,4}.
  const std::string p = write("twice.jnii", data_first({2, 3, 4}));
  int checks = 0;
  EXPECT_EQ(load_jnifti_ras(p, [&](const DeclaredGrid&) { ++checks; })
                .vol.data.size(),
            24u);
  EXPECT_EQ(checks, 2);  // after each reading
  try {
    // The callback rewrites the file with sizes {4,3,2} after the first reading, so the second
    // reading sees a different document than the first.
    load_jnifti_ras(p, [&](const DeclaredGrid&) { write("twice.jnii", data_first({4, 3, 2})); });
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "JNIfTI file changed while it was being read: " + p);
  }
}

// The reader parses through the depth-limited builder (its own tests are in json_doc_test).
TEST_F(JniftiIo, DeepNestingIsRefusedBeforeTheLibraryRecurses) {
  // 100000 levels are far past the 256 limit. '[' also opens an array in BJData, so the same bytes
  // nest just as deep in either form.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  for (bool binary : {false, true})
    EXPECT_EQ(error_of(std::vector<uint8_t>(deep.begin(), deep.end()), binary),
              "JNIfTI document nested deeper than 256 levels: in.jnii")
        << binary;
}

// Inputs that once crashed the fuzz target (named crash-*, kept among its seeds: documents
// nested far too deep) are refused by the depth limit.
TEST_F(JniftiIo, FuzzCrashInputsAreRefused) {
  // Counts the crash inputs found, so the test fails if the directory holds none.
  int seen = 0;
  for (const auto& e : fs::directory_iterator(fs::path(KORVEX_TEST_DATA_DIR) / "jnifti_fuzz_seeds")) {
    // A prefix test: rfind from position 0 can only match at the start of the name.
    if (e.path().filename().string().rfind("crash-", 0) != 0) continue;
    std::ifstream f(e.path(), std::ios::binary);
    // Reads the whole file as raw bytes.
    const std::vector<uint8_t> b((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // At least one byte is needed for the form selector.
    ASSERT_FALSE(b.empty());
    // The first byte picks the form, as in the fuzz target.
    EXPECT_EQ(error_of(std::vector<uint8_t>(b.begin() + 1, b.end()), b[0] & 1),
              "JNIfTI document nested deeper than 256 levels: in.jnii")
        << e.path();
    ++seen;
  }
  // Guards against passing when no crash inputs exist.
  EXPECT_GT(seen, 0);
}

}  // namespace
}  // namespace velor
