// libFuzzer target: the deflux front end on outside bytes (every framing, fixed, growing
// and streamed output, base64), and compress-then-inflate round trips of the same bytes.
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "quorin/deflux.hpp"

namespace qz = quorin::zlib;

namespace {
// Collects what a streamed decode hands on.
struct Collect final : qz::detail::Sink {
  std::vector<uint8_t> got;
  void take(const uint8_t* p, uint64_t n) override { got.insert(got.end(), p, p + n); }
};

// A streamed decode gives what the growing one gives, or fails where it fails.
void check_streamed(const uint8_t* in, size_t n, qz::Format f, const std::vector<uint8_t>* want) {
  Collect c;
  try {
    deflux::detail::inflate_to(in, n, c, deflux::output_ceiling(), f, "fuzz");
  } catch (const std::runtime_error&) {
    if (want) __builtin_trap();
    return;
  }
  if (!want || c.got != *want) __builtin_trap();
}
}  // namespace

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
    if (!expected) check_streamed(in, n, f, &out);
  } catch (const std::runtime_error&) {
    if (!expected) check_streamed(in, n, f, nullptr);
  }
  try {
    deflux::base64_decode(reinterpret_cast<const char*>(in), n);
  } catch (const std::runtime_error&) {
  }
  const int level = data[1] % 10;
  auto z = deflux::detail::deflate(in, n, f, level);
  auto back = deflux::detail::inflate(z.data(), z.size(), 0, f, "fuzz");
  if (back.size() != n || (n && std::memcmp(back.data(), in, n) != 0)) __builtin_trap();
  check_streamed(z.data(), z.size(), f, &back);
  auto text = deflux::base64_encode(in, n);
  auto raw = deflux::base64_decode(text.data(), text.size());
  if (raw.size() != n || (n && std::memcmp(raw.data(), in, n) != 0)) __builtin_trap();
  return 0;
}
