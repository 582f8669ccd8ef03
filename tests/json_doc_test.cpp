// Depth-limited JSON and BJData parsing: the same values as the JSON library's own parse, refused past the depth
// limit, and only the members a filter keeps.
#include "io/json_doc.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace {

using json = nlohmann::ordered_json;
using velor::io_detail::Keep;
using velor::io_detail::kMaxJsonDepth;
using velor::io_detail::Member;
using velor::io_detail::MemberFilter;

const MemberFilter kWhole = [](const std::vector<std::string>&) { return Member{Keep::whole}; };

json parse_json_document(const std::vector<uint8_t>& bytes, bool binary, const std::string& path,
                         const MemberFilter& filter = kWhole) {
  json root;
  velor::io_detail::parse_json_document(bytes, binary, path, filter, root);
  return root;
}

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

// JSON text strings longer than 1 MiB arrive empty, escapes inside them included, except
// the value of "_ArrayZipData_"; BJData strings arrive whole.
TEST(JsonDoc, LongTextStringsArriveEmpty) {
  const std::string longer((1u << 20) + 1, 'x');
  const std::string quoted = longer + "\\\"" + longer;  // x...x\"x...x in the text
  const std::string text = "{\"a\": \"" + quoted + "\", \"_ArrayZipData_\" : \"" + longer + "\", \"k\": \"short\", \"" +
                           longer + "\": 1, \"b\": [\"" + longer + "\"]}";
  const json got = parse_json_document(bytes_of(text), false, "in.jnii");
  const json want = {{"a", ""}, {"_ArrayZipData_", longer}, {"k", "short"}, {"", 1}, {"b", {""}}};
  EXPECT_EQ(got, want);
  const json doc = json::parse(text);
  EXPECT_EQ(parse_json_document(json::to_bjdata(doc), true, "in.bnii"), doc);
}

// What a sink is handed, as text: "s:" a scalar, "c:" a container, "e:" an entry.
struct Recorder : velor::io_detail::ValueSink {
  std::vector<std::string> seen;
  void scalar(json&& v) override { seen.push_back("s:" + v.dump()); }
  void container(json::value_t t) override { seen.push_back("c:" + std::string(json(t).type_name())); }
  void entry(const json& v) override { seen.push_back("e:" + v.dump()); }
};

// Skipped members are absent, streamed ones go to their sink only (nested containers as
// their type, their content skipped), a members-only value keeps the members asked for
// and, when it is not an object, only its type.
TEST(JsonDoc, KeepsWhatTheFilterAsks) {
  const json doc = json::parse(R"({"skip": {"deep": [[1, 2], {"x": "y"}]}, "whole": {"a": [1, {"b": 2}]},
                                   "part": {"keep": 5, "drop": [1, 2, 3], "inner": {"keep": [7], "drop": 1}},
                                   "stream": [1, "two", [3, [4]], {"five": 5}, null], "scalar": "text",
                                   "notobj": [1, 2, 3]})");
  Recorder stream, scalar;
  const MemberFilter filter = [&](const std::vector<std::string>& at) -> Member {
    if (at.empty()) return {Keep::members};
    const std::string& k = at.back();
    if (k == "whole" || k == "keep") return {Keep::whole};
    if (k == "part" || k == "inner" || k == "notobj") return {Keep::members};
    if (k == "stream") return {Keep::stream, &stream};
    if (k == "scalar") return {Keep::stream, &scalar};
    return {Keep::skip};
  };
  const json want = json::parse(R"({"whole": {"a": [1, {"b": 2}]}, "part": {"keep": 5, "inner": {"keep": [7]}},
                                    "notobj": []})");
  const std::vector<std::string> entries{"c:array", "e:1", "e:\"two\"", "e:[]", "e:{}", "e:null"};
  for (bool binary : {false, true}) {
    stream.seen.clear();
    scalar.seen.clear();
    const std::vector<uint8_t> bytes = binary ? json::to_bjdata(doc) : bytes_of(doc.dump());
    EXPECT_EQ(parse_json_document(bytes, binary, "in.jnii", filter), want) << binary;
    EXPECT_EQ(stream.seen, entries) << binary;
    EXPECT_EQ(scalar.seen, std::vector<std::string>{"s:\"text\""}) << binary;
  }
}

}  // namespace
