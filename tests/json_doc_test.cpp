// Depth-limited JSON and BJData parsing: the same values as the JSON library's own parse, refused past the depth
// limit, and only the members a filter keeps.
#include "io/json_doc.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "io/json_strings.h"
#include "json_number.hpp"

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

std::string error_of(const std::vector<uint8_t>& bytes, bool binary, const MemberFilter& filter = kWhole) {
  try {
    parse_json_document(bytes, binary, "in.jnii", filter);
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
  // BJData sizes may hold sizes: the library reads those recursively, with no event to
  // count. So are the dimensions of an N-dimensional size list counted.
  auto repeated = [](const std::string& piece, int n, const std::string& tail) {
    std::string b;
    for (int i = 0; i < n; ++i) b += piece;
    return bytes_of(b + tail);
  };
  auto dims = [](int n) { return bytes_of("[$U#[$U#I" + std::string{char(n & 0xFF), char(n >> 8)} + std::string(n, '\1') + "\7"); };
  const struct {
    std::vector<uint8_t> doc;
    std::string error;
  } sizes[] = {
      {repeated("[$U#", 100000, "U\1"), "JNIfTI document nested deeper than 256 levels: in.jnii"},
      {repeated("[#", 100000, "U\1"), "JNIfTI document nested deeper than 256 levels: in.jnii"},
      {dims(256), ""},
      {dims(257), "JNIfTI document holds an array of more than 256 dimensions: in.jnii"},
  };
  for (const auto& c : sizes) EXPECT_EQ(error_of(c.doc, true), c.error) << c.doc.size();
}

// The library's own parse errors name the file and the byte of the document where the
// parse stopped, which is where the library's own parse of the whole document stops
// although the skipped strings before it never reach it; the input they echo is cut short.
TEST(JsonDoc, TheLibrarysParseErrorsNameTheFileAndTheByte) {
  const std::string skipped(5000, 's');
  const std::string doc = R"({"a": ")" + skipped + R"(", "b": {"c": ")" + skipped + R"("}, "d": [1, 2])";
  json both = {{"a", skipped}, {"b", {{"c", skipped}, {"d", "x"}}}, {"e", 1}};
  std::vector<uint8_t> bjdata = json::to_bjdata(both);
  bjdata.pop_back();  // the 1 of "e"
  const struct {
    std::string text;
    bool binary;
  } cases[] = {{"", false},        {"[[", false},           {"[1] 2", false},     {"/* c */ 1", false},
               {"[", true},         {doc + ",]}", false},    {doc + "} x", false}, {doc + "\n\n  ,", false},
               {std::string(bjdata.begin(), bjdata.end()), true}};
  // Every string but those of "d" is read past, never handed to the library.
  const MemberFilter skipping = [](const std::vector<std::string>& at) {
    if (at.empty()) return Member{Keep::members};
    return Member{at.back() == "d" ? Keep::whole : Keep::skip};
  };
  for (const auto& c : cases) {
    const std::vector<uint8_t> bytes = bytes_of(c.text);
    size_t byte = 0;
    std::string own;
    try {
      c.binary ? json::from_bjdata(bytes) : json::parse(bytes);
    } catch (const json::parse_error& e) {
      byte = e.byte;
      own = e.what();
    }
    ASSERT_GT(byte, 0u) << c.text.substr(0, 40);
    const std::string error = error_of(bytes, c.binary, skipping);
    const std::string at = "parse error at byte " + std::to_string(byte) + ": ";
    EXPECT_EQ(error.rfind("[json.exception.parse_error.", 0), 0u) << error;
    EXPECT_NE(error.find(at), std::string::npos) << error << "\nthe library: " << own;
    EXPECT_EQ(error.substr(error.size() - 9), ": in.jnii") << error;
    // The rest is the library's own text.
    EXPECT_EQ(error.substr(error.find(at) + at.size()),
              own.substr(own.find(": ", own.find("parse error")) + 2) + ": in.jnii");
  }
  // A BJData high-precision number whose text does not read as one: its echo is cut too.
  const std::string text = "1 \"" + std::string(400, 'a');
  const std::string hp =
      "[HI" + std::string{static_cast<char>(text.size() & 0xFF), static_cast<char>(text.size() >> 8)} + text + "]";
  const std::string hp_error = error_of(bytes_of(hp), true);
  EXPECT_EQ(hp_error.substr(hp_error.find("invalid number text: ")),
            "invalid number text: \"" + std::string(39, 'a') + "...: in.jnii")
      << hp_error;
  // A kept string that the library cannot read is echoed by its first 40 bytes only.
  const std::string bad = R"({"k": ")" + std::string(1000, 'x') + "\x01" + R"("})";
  EXPECT_EQ(error_of(bytes_of(bad), false),
            "[json.exception.parse_error.101] parse error at byte 1008: syntax error while parsing value - invalid "
            "string: control character U+0001 (SOH) must be escaped to \\u0001; last read: '\"" +
                std::string(39, 'x') + "...': in.jnii");
}

// What a sink is handed, as text: "s:" a scalar, "c:" a container, "e:" an entry.
struct Recorder : velor::io_detail::ValueSink {
  std::vector<std::string> seen;
  void scalar(json&& v) override { seen.push_back("s:" + v.dump()); }
  void container(json::value_t t) override { seen.push_back("c:" + std::string(json(t).type_name())); }
  void entry(const json& v) override { seen.push_back("e:" + v.dump()); }
};

// A member kept whole is refused as soon as it holds more values or a longer string
// than its bound; elsewhere a string past its bound arrives empty (a key included, which
// is then asked for as ""). Keys are asked for as the library reads them, escapes undone.
TEST(JsonDoc, MembersAreKeptWithinTheirBounds) {
  Recorder sink;
  std::vector<std::string> asked;
  const MemberFilter filter = [&](const std::vector<std::string>& at) -> Member {
    if (at.empty()) return {Keep::members, nullptr, {UINT64_MAX, 8}};
    asked.push_back(at.back());
    if (at.back() == "w") return {Keep::whole, nullptr, {3, 5}};
    if (at.back() == "m") return {Keep::members, nullptr, {UINT64_MAX, 4}};
    if (at.back() == "s") return {Keep::stream, &sink, {UINT64_MAX, 3}};
    return {Keep::skip};
  };
  struct Case {
    const char* name;
    std::string text;
    std::string outcome;  // the result's dump, or the error
    std::vector<std::string> asked;
    std::vector<std::string> seen{};
    bool text_only = false;
  };
  const std::string bound = " holds more than 3 values: in.jnii";
  const Case cases[] = {
      {"3 values", R"({"w": [1, [2]]})", R"({"w":[1,[2]]})", {"w"}},
      {"4 values", R"({"w": [1, [2, 3]]})", "w" + bound, {"w"}},
      {"4 values in an object", R"({"w": {"a": 1, "b": {"c": 2, "d": 3}}})", "w" + bound, {"w"}},
      {"refused before the rest is read", R"({"w": [1, 2, 3, 4, )", "w" + bound, {"w"}, {}, true},
      {"5 bytes", R"({"w": "abcde"})", R"({"w":"abcde"})", {"w"}},
      {"6 bytes", R"({"w": "abcdef"})", "w holds a string longer than 5 bytes: in.jnii", {"w"}},
      {"6 bytes inside", R"({"w": [["abcdef"]]})", "w holds a string longer than 5 bytes: in.jnii", {"w"}},
      {"a 6-byte key inside", R"({"w": {"abcdef": 1}})", "w holds a string longer than 5 bytes: in.jnii", {"w"}},
      {"escapes count as written", R"({"w": "\u0061bc"})", "w holds a string longer than 5 bytes: in.jnii", {"w"},
       {}, true},
      {"an escaped key", R"({"\u0077": [1]})", R"({"w":[1]})", {"w"}, {}, true},
      {"a key past the bound", R"({"abcdefghi": 1, "m": 2})", R"({"m":2})", {"", "m"}},
      {"scalars of a members value", R"({"m": "abcd", "k": {"m": "abcde"}})", R"({"m":"abcd"})", {"m", "k"}},
      {"a scalar past the bound", R"({"m": "abcde"})", R"({"m":""})", {"m"}},
      {"streamed scalars", R"({"s": "abc", "s": "abcd", "s": ["abc", 1]})", "{}", {"s", "s", "s"},
       {"s:\"abc\"", "s:\"\"", "c:array", "e:\"\"", "e:1"}, true},
      {"skipped strings", R"({"x": {"_ArrayZipData_": "abcdefgh", "abcdefgh": ["abcdefgh"]}})", "{}", {"x"}},
  };
  for (const auto& c : cases) {
    for (bool binary : {false, true}) {
      if (binary && c.text_only) continue;
      asked.clear();
      sink.seen.clear();
      std::string outcome;
      try {
        outcome = parse_json_document(binary ? json::to_bjdata(json::parse(c.text)) : bytes_of(c.text), binary,
                                      "in.jnii", filter)
                      .dump();
      } catch (const std::exception& e) {
        outcome = e.what();
      }
      EXPECT_EQ(outcome, c.outcome) << c.name << " binary " << binary;
      EXPECT_EQ(asked, c.asked) << c.name << " binary " << binary;
      EXPECT_EQ(sink.seen, c.seen) << c.name << " binary " << binary;
    }
  }
}

// A number of more than 512 bytes is refused wherever it stands, whatever its shape, its
// start shown cut to 40 bytes: in JSON text and as the digits of a BJData high-precision
// number. One of 512 bytes reads as the number it writes.
TEST(JsonDoc, LongNumbersAreRefusedWhereverTheyStand) {
  Recorder sink;
  const MemberFilter filter = [&](const std::vector<std::string>& at) -> Member {
    if (at.empty()) return {Keep::members};
    if (at.back() == "w") return {Keep::whole};
    if (at.back() == "m") return {Keep::members};
    if (at.back() == "s") return {Keep::stream, &sink};
    return {Keep::skip};
  };
  // Each shape as a number of `n` bytes and the value it writes (0: past a double's range).
  const struct {
    const char* name;
    std::string (*of)(size_t n);
    double value;
  } shapes[] = {
      {"a fraction", [](size_t n) { return "1." + std::string(n - 3, '0') + "1"; }, 1.0},
      {"an exponent", [](size_t n) { return "1e" + std::string(n - 3, '0') + "1"; }, 10.0},
      {"a signed exponent", [](size_t n) { return "-2.5E-" + std::string(n - 6, '0'); }, -2.5},
      {"digits", [](size_t n) { return std::string(n, '9'); }, 0.0},
  };
  // Where the number "#" stands, and the member named.
  const struct {
    const char* doc;
    const char* member;
    bool bare;  // JSON text only
  } places[] = {
      {R"({"w": [[1, "#"]]})", "w", false},
      {R"({"m": "#"})", "m", false},
      {R"({"s": [1, "#"]})", "s", false},
      {R"({"skipped": {"k": ["#"]}})", "skipped", false},
      {R"("#")", "the document", false},
      {R"({"m": {"k": 1, #: 2}})", "m", true},  // where a key is due
  };
  const size_t bound = velor::io_detail::kMaxNumberBytes;
  for (const auto& shape : shapes) {
    for (const auto& place : places) {
      for (bool binary : {false, true}) {
        for (size_t n : {bound, bound + 1}) {
          if (binary && place.bare) continue;
          const std::string number = shape.of(n);
          const std::string what = std::string(shape.name) + " of " + std::to_string(n) + " bytes in " +
                                   place.doc + (binary ? " in BJData" : "");
          const std::vector<uint8_t> doc = test_json::with_number(place.doc, number, binary, place.bare);
          std::string error;
          json root;
          try {
            root = parse_json_document(doc, binary, "in.jnii", filter);
          } catch (const std::exception& e) {
            error = e.what();
          }
          if (n > bound) {
            EXPECT_EQ(error, std::string(place.member) + " holds a number longer than 512 bytes (" +
                                 number.substr(0, 40) + "...): in.jnii")
                << what;
          } else if (place.bare) {  // the library's own, of what it holds
            EXPECT_EQ(error.rfind("[json.exception.", 0), 0u) << what;
          } else if (shape.value == 0.0) {  // a number the library cannot hold
            EXPECT_EQ(error, std::string(place.member) + " holds a number beyond the range of a double (" +
                                 number.substr(0, 40) + "...): in.jnii")
                << what;
          } else {
            EXPECT_EQ(error, "") << what;
            if (shape.value != 0.0 && root.contains("w")) {
              EXPECT_EQ(root["w"][0][1], shape.value) << what;
            }
          }
        }
      }
    }
  }
}

// BJData's own floats may be infinite or NaN: only a high-precision number past a double's
// range is refused.
TEST(JsonDoc, BjdataFloatsKeepTheirValue) {
  const json doc = {{"inf", std::numeric_limits<double>::infinity()}, {"nan", std::nan("")}};
  const json back = parse_json_document(json::to_bjdata(doc), true, "in.bnii");
  EXPECT_EQ(back["inf"], doc["inf"]);
  EXPECT_TRUE(std::isnan(back["nan"].get<double>()));
}

// Skipped members are absent, streamed ones go to their sink only (nested containers as
// their type, their content skipped, strings empty), a members-only value keeps the
// members asked for and, when it is not an object, only its type.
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
  const std::vector<std::string> entries{"c:array", "e:1", "e:\"\"", "e:[]", "e:{}", "e:null"};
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

namespace gate {

using velor::io_detail::StringRule;

// Every string by one rule.
struct Fixed : velor::io_detail::StringGate {
  StringRule rule;
  StringRule next_string() override { return rule; }
  [[noreturn]] void too_long() override { throw std::runtime_error("too long"); }
  [[noreturn]] void number_too_long(const std::string&) override { throw std::runtime_error("number too long"); }
};

std::vector<uint8_t> through(const std::vector<uint8_t>& doc, bool binary, uint64_t most) {
  std::stringbuf source(std::string(doc.begin(), doc.end()));
  Fixed gate;
  gate.rule = {most, false};
  const std::unique_ptr<std::streambuf> out = velor::io_detail::gate_strings(source, binary, gate, "in");
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(out.get()), {});
}

// The library's events for a document, as text; strings and keys as "" when `blank`.
struct Events : nlohmann::json_sax<json> {
  bool blank = false;
  std::vector<std::string> seen;
  bool null() override { return add("null"); }
  bool boolean(bool v) override { return add(v ? "true" : "false"); }
  bool number_integer(number_integer_t v) override { return add("i" + std::to_string(v)); }
  bool number_unsigned(number_unsigned_t v) override { return add("u" + std::to_string(v)); }
  bool number_float(number_float_t v, const string_t&) override { return add("f" + json(v).dump()); }
  bool string(string_t& v) override { return add("s" + (blank ? "" : v)); }
  bool binary(binary_t&) override { return add("b"); }
  bool start_object(std::size_t) override { return add("{"); }
  bool key(string_t& k) override { return add("k" + (blank ? "" : k)); }
  bool end_object() override { return add("}"); }
  bool start_array(std::size_t) override { return add("["); }
  bool end_array() override { return add("]"); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    add(std::string("error ") + e.what());
    return false;
  }
  bool add(std::string e) {
    seen.push_back(std::move(e));
    return true;
  }
};

std::vector<std::string> events(const std::vector<uint8_t>& doc, bool binary, bool blank) {
  Events e;
  e.blank = blank;
  json::sax_parse(doc, &e, binary ? json::input_format_t::bjdata : json::input_format_t::json);
  return e.seen;
}

json random_value(std::mt19937& g, int depth) {
  auto text = [&](size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += "ab\"\\c/\n\x7f"[g() % 8];
    return s;
  };
  switch (g() % (depth > 3 ? 6 : 10)) {
    case 0: return nullptr;
    case 1: return g() % 2 == 0;
    case 2: return static_cast<int64_t>(g()) << (g() % 40) >> (g() % 40);
    case 3: return static_cast<uint64_t>(g()) << 40;
    case 4: return std::ldexp(static_cast<double>(g()), static_cast<int>(g() % 80) - 40);
    case 5: return text(g() % 300);
    case 6: {
      json a = json::array();
      for (uint32_t n = g() % 6; n-- > 0;) a.push_back(random_value(g, depth + 1));
      return a;
    }
    case 7: {  // candidates for typed arrays
      json a = json::array();
      const bool bytes = g() % 2 == 0;
      for (uint32_t n = g() % 40; n-- > 0;) a.push_back(bytes ? json(g() % 256) : json(g() % 1000 / 8.0));
      return a;
    }
    case 8: {
      json o = json::object();
      for (uint32_t n = g() % 5; n-- > 0;) o[text(g() % 2 ? g() % 8 : g() % 300)] = random_value(g, depth + 1);
      return o;
    }
    default: {  // an annotated array, written by the BJData writer as N-dimensional
      json data = json::array();
      for (int i = 0; i < 6; ++i) data.push_back(g() % 200);
      return {{"_ArrayType_", "uint8"}, {"_ArraySize_", {2, 3}}, {"_ArrayData_", data}};
    }
  }
}

}  // namespace gate

// The gate follows both formats exactly: with every string let through it hands on the
// document's own bytes; with every string emptied, the library reads the same document
// with its strings and keys empty. BJData in every form the library reads: no-op
// markers, counted and typed containers, N-dimensional sizes, characters, high-precision
// numbers, every length marker.
TEST(JsonDoc, TheGateFollowsBothFormats) {
  std::vector<std::pair<std::vector<uint8_t>, bool>> docs;
  const std::string bjdata[] = {
      std::string("N[NU\x01NNSU\x02" "abN]N"),
      std::string("{U\x01" "aSU\x03xyzU\x01" "bNHNU\x02" "12}"),
      std::string("{#U\x02U\x01" "aSU\x01xU\x01" "bC\x41"),
      std::string("{$U#U\x02U\x01" "a\x05U\x01" "b\x06"),
      std::string("[$U#[U\x02U\x03]\x01\x02\x03\x04\x05\x06"),
      std::string("[$U#[#U\x02U\x02U\x03\x01\x02\x03\x04\x05\x06"),
      std::string("[$U#[$U#U\x01\x04\x01\x02\x03\x04"),
      std::string("[$U#[$U#U\x02\x00\x03", 13),
      std::string("[$C#U\x03" "abc"),
      std::string("[Si\xffSU\x01x]"),
      std::string("{i\x01" "aSU\x01x}"),
      std::string("[#U\x02SU\x01" "aSM\x01\x00\x00\x00\x00\x00\x00\x00" "b", 19),
      std::string("[$B#U\x00", 6),
      std::string("[[$\x00#U\x00SU\x02" "ab]", 13),
      std::string("{L\x01\x00\x00\x00\x00\x00\x00\x00" "aZ}", 13),
      std::string("[SU\x05" "ab"),  // cut short
      std::string("[$S#U\x01U\x01" "a"),  // a type the library refuses
  };
  for (const std::string& b : bjdata) docs.push_back({bytes_of(b), true});
  docs.push_back({bytes_of(R"({"a\"b": "x\\\"y", "\u0041": ["\\", "\"", "\u00e9"], "": ""})"), false});
  std::mt19937 g(7);
  for (int i = 0; i < 2000; ++i) {
    const json v = gate::random_value(g, 0);
    docs.push_back({bytes_of(v.dump()), false});
    docs.push_back({json::to_bjdata(v, i % 2 == 0, i % 4 == 0), true});
  }
  const std::set<std::string> synthetic{"k_ArrayType_", "k_ArraySize_", "k_ArrayData_", "suint8"};
  for (const auto& [doc, binary] : docs) {
    const std::string what = std::string(binary ? "BJData " : "text ") + json::binary(doc).dump();
    ASSERT_EQ(gate::through(doc, binary, UINT64_MAX), doc) << what;
    const std::vector<uint8_t> emptied = gate::through(doc, binary, 0);
    const std::vector<std::string> want = gate::events(doc, binary, true), got = gate::events(emptied, binary, true);
    if (want.back().rfind("error", 0) == 0) {  // refused either way, where the bytes ran out perhaps elsewhere
      EXPECT_EQ(got.back().rfind("error", 0), 0u) << what;
      continue;
    }
    EXPECT_EQ(got, want) << what;
    for (const std::string& e : gate::events(emptied, binary, false)) {
      // What is left: the names the library gives an N-dimensional array, and characters.
      const bool left = (e[0] == 'k' || e[0] == 's') && e.size() > (binary ? 2 : 1);
      if (left) {
        EXPECT_EQ(synthetic.count(e), 1u) << e.size() << " bytes left in " << what.substr(0, 200);
      }
    }
  }
  // High-precision digits are no string: they pass whatever the rule.
  EXPECT_EQ(json::from_bjdata(gate::through(bytes_of(bjdata[1]), true, 0)), json::parse(R"({"":12})"));
}
