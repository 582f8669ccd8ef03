// A tiny independent deflate bit writer for hand-made test streams.
#pragma once

#include <cstdint>
#include <vector>

namespace quorin_test {

struct Bits {
  std::vector<uint8_t> bytes;
  uint64_t acc = 0;
  int n = 0;
  // Plain values, least significant bit first.
  void put(uint32_t v, int count) {
    for (int i = 0; i < count; ++i) bit((v >> i) & 1);
  }
  // Huffman codes, most significant bit first.
  void code(uint32_t c, int len) {
    for (int i = len - 1; i >= 0; --i) bit((c >> i) & 1);
  }
  void bit(uint32_t b) {
    acc |= uint64_t(b) << n;
    if (++n == 8) flush();
  }
  void flush() {
    if (n) bytes.push_back(static_cast<uint8_t>(acc));
    acc = 0;
    n = 0;
  }
  std::vector<uint8_t> done() {
    flush();
    return bytes;
  }
};

// Canonical codes (not reversed) for the given lengths.
inline std::vector<uint32_t> canonical(const std::vector<int>& len) {
  int count[16] = {0};
  for (int l : len) count[l]++;
  count[0] = 0;
  uint32_t next[16] = {0}, c = 0;
  for (int l = 1; l < 16; ++l) {
    c = (c + count[l - 1]) << 1;
    next[l] = c;
  }
  std::vector<uint32_t> codes(len.size());
  for (size_t s = 0; s < len.size(); ++s)
    if (len[s]) codes[s] = next[len[s]]++;
  return codes;
}

// A dynamic block header: every code length sent as a plain 5-bit code-length symbol
// (all 19 code-length symbols have length 5, symbol order = code order).
inline void dynamic_header(Bits& b, bool final, const std::vector<int>& lit, const std::vector<int>& dist) {
  b.put(final, 1);
  b.put(2, 2);
  b.put(static_cast<uint32_t>(lit.size() - 257), 5);
  b.put(static_cast<uint32_t>(dist.size() - 1), 5);
  b.put(15, 4);
  for (int i = 0; i < 19; ++i) b.put(5, 3);
  for (int l : lit) b.code(static_cast<uint32_t>(l), 5);
  for (int l : dist) b.code(static_cast<uint32_t>(l), 5);
}

}  // namespace quorin_test
