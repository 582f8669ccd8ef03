// base64 (RFC 4648 alphabet, "=" padding) for the JNIfTI text formats.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace deflux {

// Each full group of three bytes becomes four characters; a trailing one or two bytes are padded
// out with "==" or "=". For example, "Ma" (0x4D 0x61) gives 19, 22 and 4, which is "TWE=".
inline std::string base64_encode(const uint8_t* data, uint64_t n) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string s;
  // Four characters per full group, plus room for the padded tail group of four characters.
  s.reserve(n / 3 * 4 + 8);
  uint64_t i = 0;
  for (; i + 3 <= n; i += 3) {
    uint32_t b0 = data[i], b1 = data[i + 1], b2 = data[i + 2];
    s += kAlphabet[b0 >> 2];
    s += kAlphabet[((b0 & 3) << 4) + (b1 >> 4)];
    s += kAlphabet[((b1 & 15) << 2) + (b2 >> 6)];
    s += kAlphabet[b2 & 63];
  }
  if (n - i == 1) {
    uint32_t b0 = data[i];
    s += kAlphabet[b0 >> 2];
    s += kAlphabet[(b0 << 4) & 48];
    s += "==";
  } else if (n - i == 2) {
    uint32_t b0 = data[i], b1 = data[i + 1];
    s += kAlphabet[b0 >> 2];
    s += kAlphabet[((b0 << 4) & 48) + (b1 >> 4)];
    s += kAlphabet[(b1 << 2) & 60];
    s += "=";
  }
  return s;
}

namespace detail {
// Maps each byte to its 6-bit value, and to -1 outside the alphabet; '=' maps to 0, so padding
// counts as a symbol and fills out the last group.
struct Base64Table {
  int8_t v[256];
  Base64Table() {
    for (int i = 0; i < 256; ++i) v[i] = -1;
    for (int i = 0; i < 26; ++i) {
      v['A' + i] = static_cast<int8_t>(i);
      v['a' + i] = static_cast<int8_t>(26 + i);
    }
    for (int i = 0; i < 10; ++i) v['0' + i] = static_cast<int8_t>(52 + i);
    v[static_cast<uint8_t>('+')] = 62;
    v[static_cast<uint8_t>('/')] = 63;
    v[static_cast<uint8_t>('=')] = 0;
  }
};
}  // namespace detail

// Decodes base64 text, skipping bytes outside the alphabet; throws "base64 decode failed".
inline std::vector<uint8_t> base64_decode(const char* text, uint64_t n) {
  static const detail::Base64Table table;
  const auto* t = reinterpret_cast<const uint8_t*>(text);
  uint64_t count = 0;
  // The first pass counts symbols, padding included, so a total that is not a multiple of four is
  // refused before anything is decoded; text with no symbols at all gives an empty result.
  for (uint64_t i = 0; i < n; ++i) count += table.v[t[i]] >= 0;
  std::vector<uint8_t> out;
  if (count == 0) return out;
  if (count % 4) throw std::runtime_error("base64 decode failed");
  out.reserve(count / 4 * 3);
  uint32_t group[4];
  int have = 0, pads = 0;
  for (uint64_t i = 0; i < n; ++i) {
    int8_t v = table.v[t[i]];
    if (v < 0) continue;
    // Once a group holding padding is converted, its padded bytes are dropped and decoding stops.
    // For example, "TWE=" gives 0x4D 0x61 0x00, and the one pad cuts this to "Ma".
    if (t[i] == '=') ++pads;
    group[have++] = static_cast<uint32_t>(v);
    if (have < 4) continue;
    have = 0;
    out.push_back(static_cast<uint8_t>(group[0] << 2 | group[1] >> 4));
    out.push_back(static_cast<uint8_t>(group[1] << 4 | group[2] >> 2));
    out.push_back(static_cast<uint8_t>(group[2] << 6 | group[3]));
    if (pads) {
      if (pads > 2) throw std::runtime_error("base64 decode failed");
      out.resize(out.size() - static_cast<size_t>(pads));
      break;
    }
  }
  return out;
}

}  // namespace deflux
