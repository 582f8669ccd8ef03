// Depth-limited JSON and BJData parsing: the same values as the JSON library's own parse, refused past the depth limit.
#include "io/json_doc.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace {

using json = nlohmann::ordered_json;
using velor::io_detail::kMaxJsonDepth;
using velor::io_detail::parse_json_document;

std::vector<uint8_t> bytes_of(const std::string& text) { return {text.begin(), text.end()}; }

// `depth` arrays inside each other: the same bytes in JSON text and in BJData.
std::vector<uint8_t> nested_arrays(int depth) {
  return bytes_of(std::string(depth, '[') + std::string(depth, ']'));
}

std::string error_of(const std::vector<uint8_t>& bytes, bool binary) {
  try {
    parse_json_document(bytes, binary, "in.jnii");
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

TEST(JsonDoc, BuildsTheLibrarysOwnValue) {
  const json doc = json::parse(R"({"z": 1, "a": [true, null, -2, 3.5, "s", {"k": []}],
                                   "big": 18446744073709551615, "o": {"y": {}, "b": [[1], [2, 3]]}})");
  const json text = parse_json_document(bytes_of(doc.dump()), false, "in.jnii");
  EXPECT_EQ(text, doc);
  EXPECT_EQ(text.dump(), doc.dump());  // members keep their order
  json with_bytes = doc;
  with_bytes["raw"] = json::binary({1, 2, 250});
  const std::vector<uint8_t> bjdata = json::to_bjdata(with_bytes, true, true);
  EXPECT_EQ(parse_json_document(bjdata, true, "in.bnii"), json::from_bjdata(bjdata));
  EXPECT_EQ(parse_json_document(bytes_of("7"), false, "in.jnii"), json(7));
}

TEST(JsonDoc, NestingPastTheLimitIsRefused) {
  for (bool binary : {false, true}) {
    EXPECT_EQ(error_of(nested_arrays(kMaxJsonDepth), binary), "") << binary;
    for (int depth : {kMaxJsonDepth + 1, 100000})
      EXPECT_EQ(error_of(nested_arrays(depth), binary),
                "JNIfTI document nested deeper than 256 levels: in.jnii")
          << binary << " " << depth;
  }
  // Objects count as levels too.
  std::string objects;
  for (int i = 0; i <= kMaxJsonDepth; ++i) objects += "{\"k\":";
  objects += "1" + std::string(kMaxJsonDepth + 1, '}');
  EXPECT_EQ(error_of(bytes_of(objects), false), "JNIfTI document nested deeper than 256 levels: in.jnii");
}

TEST(JsonDoc, TheLibrarysParseErrorsPassUnchanged) {
  const struct {
    const char* text;
    bool binary;
  } cases[] = {{"", false}, {"[[", false}, {"[1] 2", false}, {"/* c */ 1", false}, {"[", true}};
  for (const auto& c : cases)
    EXPECT_THROW(parse_json_document(bytes_of(c.text), c.binary, "in.jnii"), json::parse_error) << c.text;
  EXPECT_EQ(error_of(bytes_of("[["), false).find("[json.exception.parse_error.101]"), 0u);
}

}  // namespace
