// The bytes of a JSON text or BJData document on their way from a source to the JSON library, each
// string let through, emptied or refused by the rule a gate gives as the string begins, and each
// number refused past a fixed length, so that the library never holds a string that the reader has
// no use for nor a long number.
#pragma once

#include <cstdint>
#include <memory>
#include <streambuf>
#include <string>

namespace velor::io_detail {

// What the library is given of the string that begins next.
struct StringRule {
  uint64_t most = UINT64_MAX;  // bytes let through, counted as the document stores them
  bool refuse = false;         // a longer string refuses the read; else it arrives empty
};

// Bytes of an over-long number handed to its refusal.
constexpr size_t kNumberStart = 64;

// Gives the rule for each string (an object key or a string value) as it begins: when
// every value and key before it has reached the library's event handler.
class StringGate {
 public:
  virtual ~StringGate() = default;
  virtual StringRule next_string() = 0;
  // Throws the refusal of the string whose rule refuses it, as soon as it is seen to be
  // longer than the rule allows.
  [[noreturn]] virtual void too_long() = 0;
  // Throws the refusal of a number longer than kMaxNumberBytes (json_doc.h), whose first
  // kNumberStart bytes (fewer only where the input ends) are `start`; called when every
  // value and key before the number has reached the library's event handler.
  [[noreturn]] virtual void number_too_long(const std::string& start) = 0;
};

// The gated bytes the library reads, each of which can be traced to its place in the source.
class GatedInput : public std::streambuf {
 public:
  // The offset in the source of the byte handed on at `offset` (both counted from 0):
  // later than `offset` by the bytes of the strings emptied before it. Exact for the
  // bytes of the last two pieces handed on, the library's read position among them.
  virtual uint64_t source_offset(uint64_t offset) const = 0;
};

// The document in `source` (BJData when `binary`, else JSON text) as the library is to
// read it: the same bytes, except that each string past its rule's length arrives empty
// (its bytes are read past, never stored) or refuses the read, and a number longer than
// kMaxNumberBytes refuses the read once the library holds at most kMaxNumberBytes of it
// (in JSON text, a number is counted as the run of digits and "+-.eE" that a digit or
// '-' begins, of which the library's number is a part). BJData sizes nested deeper than
// kMaxJsonDepth, or an array of more than kMaxJsonDepth dimensions, throw
// std::runtime_error naming `path` before the library reads them. Bytes that do not
// follow the format are handed on unchanged from there on, for the library to refuse.
std::unique_ptr<GatedInput> gate_strings(std::streambuf& source, bool binary, StringGate& gate,
                                         const std::string& path);

}  // namespace velor::io_detail
