// libFuzzer target: the deflux front end on outside bytes (every framing, fixed and
// growing output, base64), and compress-then-inflate round trips of the same bytes.
#include <cstdint>
#include <cstring>
#include <stdexcept>

#include "quorin/deflux.hpp"

namespace qz = quorin::zlib;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool once = [] {
    deflux::set_output_ceiling(16u << 20);
    return true;
  }();
  (void)once;
  if (size < 2) return 0;
  const qz::Format f = static_cast<qz::Format>(data[0] % 3);
  const uint64_t expected = data[1] < 128 ? 0 : uint64_t(data[1]) * 37;
  const uint8_t* in = data + 2;
  const size_t n = size - 2;
  try {
    auto out = deflux::detail::inflate(in, n, expected, f, "fuzz");
    if (expected && out.size() != expected) __builtin_trap();
  } catch (const std::runtime_error&) {
  }
  try {
    deflux::base64_decode(reinterpret_cast<const char*>(in), n);
  } catch (const std::runtime_error&) {
  }
  const int level = data[1] % 10;
  auto z = deflux::detail::deflate(in, n, f, level);
  auto back = deflux::detail::inflate(z.data(), z.size(), 0, f, "fuzz");
  if (back.size() != n || (n && std::memcmp(back.data(), in, n) != 0)) __builtin_trap();
  auto text = deflux::base64_encode(in, n);
  auto raw = deflux::base64_decode(text.data(), text.size());
  if (raw.size() != n || (n && std::memcmp(raw.data(), in, n) != 0)) __builtin_trap();
  return 0;
}
