// Range-checked conversions of JSON numbers to the fixed-width types of JNIfTI headers and payloads.
#include "io/jdata_number.h"

#include <cmath>
#include <stdexcept>

namespace velor::io_detail {

namespace {

using json = nlohmann::ordered_json;

// These bounds are exact powers of two, so a double holds them exactly, and each is used as an
// exclusive upper limit. For example, `v < kTwo63` refuses 2^63 itself, which no int64_t can hold,
// without needing 2^63 - 1, which a double cannot represent.
constexpr double kTwo31 = 2147483648.0;
constexpr double kTwo63 = 9223372036854775808.0;
constexpr double kTwo64 = 18446744073709551616.0;
// These range texts only appear in refusal messages; the numeric checks use the constants above.
constexpr char kInt64Range[] = "-9223372036854775808 to 9223372036854775807";
constexpr char kSizeRange[] = "0 to 9223372036854775807";

// A floating-point value truncated toward zero (refused when `integral` and it has a
// fraction), within [lo, hi_exclusive).
double checked_float(const json& j, double lo, double hi_exclusive, const char* range,
                     const Field& f, bool integral) {
  const double raw = j.get<double>();
  const double v = std::trunc(raw);
  // The fraction test applies only to finite values, so infinities and NaN fall through to the
  // range check below. With `integral`, 3.5 is refused as not an integer; without it, 3.5 becomes
  // 3.
  if (integral && std::isfinite(raw) && v != raw) {
    throw std::runtime_error(std::string(f.name) + " value " + j.dump() + " is not an integer: " +
                             f.path);
  }
  // NaN fails every comparison, so the negated form refuses it too. With lo of 0, -0.25 truncates
  // to -0.0, which compares equal to 0.0 and passes.
  if (!(std::isfinite(v) && v >= lo && v < hi_exclusive)) out_of_range(f, j.dump(), range);
  return v;
}

}  // namespace

// This is defined outside the anonymous namespace because the header declares it extern.
const char kInt32Range[] = "-2147483648 to 2147483647";

void not_a_number(const json& j) {
  throw nlohmann::detail::type_error::create(
      302, "type must be number, but is " + std::string(j.type_name()), &j);
}

void out_of_range(const Field& f, const std::string& value, const char* range) {
  throw std::runtime_error(std::string(f.name) + " value " + value + " is out of range (" + range +
                           "): " + f.path);
}

int64_t to_size(const json& j, const Field& f) {
  if (j.is_number_unsigned()) {
    // An unsigned value above INT64_MAX, such as 2^63, is refused here before the signed read.
    if (j.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) out_of_range(f, j.dump(), kSizeRange);
    return j.get<int64_t>();
  }
  // Unsigned numbers were already handled above, so only signed integers reach this branch.
  if (j.is_number_integer()) {
    if (j.get<int64_t>() < 0) out_of_range(f, j.dump(), kSizeRange);
    return j.get<int64_t>();
  }
  if (j.is_number_float()) {
    return static_cast<int64_t>(checked_float(j, 0.0, kTwo63, kSizeRange, f, true));
  }
  // Booleans, strings and containers end here; not_a_number never returns.
  not_a_number(j);
}

uint64_t to_u64(const json& j, const Field& f) {
  // Both signed and unsigned integers pass this test, so a negative integer converts modulo 2^64:
  // -1 becomes 18446744073709551615.
  if (j.is_number_integer()) return j.get<uint64_t>();
  if (j.is_number_float()) {
    return static_cast<uint64_t>(
        checked_float(j, 0.0, kTwo64, "0 to 18446744073709551615", f, true));
  }
  not_a_number(j);
}

int64_t to_integer_bits(const json& j, const Field& f) {
  if (j.is_boolean()) return j.get<bool>() ? 1 : 0;
  if (j.is_number_integer()) return j.get<int64_t>();
  if (j.is_number_float()) {
    return static_cast<int64_t>(checked_float(j, -kTwo63, kTwo63, kInt64Range, f, false));
  }
  not_a_number(j);
}

int32_t to_i32(const json& j, const Field& f) {
  // Floats are checked against the 32-bit bounds here, so 3e9 is refused instead of being
  // truncated through int64.
  if (j.is_number_float()) {
    return static_cast<int32_t>(checked_float(j, -kTwo31, kTwo31, kInt32Range, f, false));
  }
  // Integers and booleans take the 64-bit path and are cast down with no range check of their own.
  return static_cast<int32_t>(to_integer_bits(j, f));
}

float to_float(const json& j) {
  if (j.is_boolean()) return j.get<bool>() ? 1.0f : 0.0f;
  // Unsigned is tested before signed because is_number_integer accepts both.
  if (j.is_number_unsigned()) return static_cast<float>(j.get<uint64_t>());
  if (j.is_number_integer()) return static_cast<float>(j.get<int64_t>());
  if (!j.is_number()) not_a_number(j);
  return static_cast<float>(j.get<double>());
}

}  // namespace velor::io_detail
