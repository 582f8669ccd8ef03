// Depth-limited parsing of JSON text and BJData documents into the JSON library's ordered values,
// keeping only the members a reader asks for.
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "io/file_bytes.h"

namespace velor::io_detail {

// Deepest nesting of arrays and objects a document may have.
constexpr int kMaxJsonDepth = 256;
// Longest number a document may hold, in bytes as written (JSON text) or as the digits
// of a BJData high-precision number: above the longest a writer gives a double, some
// 330 bytes in fixed notation.
constexpr uint64_t kMaxNumberBytes = 512;

// Receives a member's value as the parse reads it, instead of the value being stored.
class ValueSink {
 public:
  virtual ~ValueSink() = default;
  // The value is a scalar (a string or a binary value included).
  virtual void scalar(nlohmann::ordered_json&& v) = 0;
  // The value is an array, whose entries follow, or an object, whose content is skipped.
  virtual void container(nlohmann::ordered_json::value_t type) = 0;
  // One entry of an array value: a scalar, or an empty value of a nested container's
  // type (the container's content is skipped).
  virtual void entry(const nlohmann::ordered_json& v) = 0;
};

// What the parse keeps of a value. Strings are kept only where the value is kept and
// only within its bound; every other string is read past, never stored.
enum class Keep {
  skip,     // nothing: the member is absent from the result
  members,  // an object whose members are asked for one by one; any other container
            // is kept empty (its type only), a scalar as it is
  whole,    // the value and everything in it
  stream,   // handed to `sink` as it is read, absent from the result
};
// The most a member may hold. Past it a member kept whole refuses the read, as soon as
// that is seen (std::runtime_error "<member> holds more than <values> values: <path>" or
// "<member> holds a string longer than <text> bytes: <path>", <member> being its path's
// keys joined by dots); for the other kinds, a longer string (a key of an object kept as
// members included) arrives as "", and the strings inside a streamed array arrive as "".
// Lengths count the bytes as the document stores them (escapes included). A number
// longer than kMaxNumberBytes refuses the read wherever it stands, skipped members
// included, as soon as it is seen to be ("<member> holds a number longer than 512 bytes
// (<its start, as shown() cuts it>): <path>", <member> "the document" outside any member).
struct Bound {
  uint64_t values = UINT64_MAX;  // values nested in a member kept whole, at any depth
  uint64_t text = UINT64_MAX;    // bytes of a string in it, or of it
};
struct Member {
  Keep keep = Keep::skip;
  ValueSink* sink = nullptr;
  Bound bound{};
};
// Asked for the root (an empty path, perhaps more than once) and, once as each is read,
// for each member of an object kept as Keep::members; `path` lists the object keys from
// the root down to the member, as the library reads them (escapes undone).
using MemberFilter = std::function<Member(const std::vector<std::string>& path)>;

// The most bytes of a value a refusal shows.
constexpr size_t kShownBytes = 40;
// `v` as a refusal shows it: its first kShownBytes bytes (cut at a character boundary)
// and "..." when it is longer.
std::string shown(const std::string& v);

// Throws the refusal of a document nested deeper than kMaxJsonDepth, naming `path`.
[[noreturn]] void refuse_nesting(const std::string& path);

// Parses one document into `root`: BJData when `binary`, else JSON text (one value and
// nothing but white space after it, no comments), keeping what `filter` asks for. `root`
// is built in place, so that a filter or a sink may look at what is kept so far. Arrays
// and objects nested deeper than kMaxJsonDepth (BJData sizes included), and BJData
// arrays of more than kMaxJsonDepth dimensions, throw std::runtime_error naming `path`,
// skipped ones included; so do members past their Bound. A number that the library
// cannot hold (past a double's range: in JSON text, or as a BJData high-precision
// number) is refused as an over-long one is, "<member> holds a number beyond the range
// of a double (<its text, as shown() cuts it>): <path>". The library's other parse
// errors are thrown as std::runtime_error: its message, with the position it gives
// replaced by the byte of the source where the parse stopped ("parse error at byte N",
// counted from 1) and its echo of the input cut as shown() cuts it, then ": " + path.
void parse_json_document(const std::vector<uint8_t>& bytes, bool binary, const std::string& path,
                         const MemberFilter& filter, nlohmann::ordered_json& root);
// The same from a file, read piece by piece: the document is never whole in memory.
void parse_json_document(const io::InputFile& file, bool binary, const std::string& path,
                         const MemberFilter& filter, nlohmann::ordered_json& root);

}  // namespace velor::io_detail
