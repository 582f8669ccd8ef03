// JSON numbers of JNIfTI headers and annotated arrays converted to fixed-width types, refused with the
// member's name when they do not fit.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

namespace velor::io_detail {

// The member a number is read from, named in refusals with the file.
struct Field {
  const char* name;
  const std::string& path;
};

// The range named in refusals of 32-bit signed values.
extern const char kInt32Range[];

// Throws the JSON library's type error "type must be number, but is <type>".
[[noreturn]] void not_a_number(const nlohmann::ordered_json& j);
// Throws "<name> value <value> is out of range (<range>): <path>".
[[noreturn]] void out_of_range(const Field& f, const std::string& value, const char* range);

// JSON integers convert as they are; a floating-point value converts only when it is
// finite and inside the target range (and, where noted, integral). Each throws the
// library's type error for a value of another kind.

// An array size: an integral number from 0 to 2^63 - 1; booleans are refused.
int64_t to_size(const nlohmann::ordered_json& j, const Field& f);
// Unsigned 64-bit; a negative integer wraps to a huge value; floats must be integral.
uint64_t to_u64(const nlohmann::ordered_json& j, const Field& f);
// An integer value with true/false as 1/0, floats truncated toward zero; the caller
// keeps the low bits.
int64_t to_integer_bits(const nlohmann::ordered_json& j, const Field& f);
// A 32-bit signed value, true/false as 1/0, floats truncated toward zero.
int32_t to_i32(const nlohmann::ordered_json& j, const Field& f);
// Single precision, true/false as 1/0; integers round straight to single precision,
// never through a double first.
float to_float(const nlohmann::ordered_json& j);

}  // namespace velor::io_detail
