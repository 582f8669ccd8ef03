// CRC-32 and Adler-32 over memory buffers, in parallel for large ones, and their combination.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "quorin/parallel.hpp"

namespace quorin {
namespace zlib {
namespace detail {

constexpr uint32_t kCrcPoly = 0xEDB88320u;
constexpr uint64_t kChecksumPiece = 4ull << 20;

struct CrcTables {
  uint32_t t[8][256];
  CrcTables() {
    for (uint32_t n = 0; n < 256; ++n) {
      uint32_t c = n;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ kCrcPoly : c >> 1;
      t[0][n] = c;
    }
    for (int k = 1; k < 8; ++k)
      for (int n = 0; n < 256; ++n) t[k][n] = (t[k - 1][n] >> 8) ^ t[0][t[k - 1][n] & 0xFF];
  }
};

inline const CrcTables& crc_tables() {
  static const CrcTables tables;
  return tables;
}

inline uint32_t load32le(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// Advances a raw CRC-32 register (no preset, no inversion) over len bytes. Inlined into
// every caller: the loop runs measurably slower behind a call.
[[gnu::always_inline]] inline uint32_t crc_update(uint32_t c, const uint8_t* p, uint64_t len) {
  const auto& T = crc_tables().t;
  while (len >= 8) {
    uint32_t w1 = load32le(p) ^ c, w2 = load32le(p + 4);
    c = T[7][w1 & 0xFF] ^ T[6][(w1 >> 8) & 0xFF] ^ T[5][(w1 >> 16) & 0xFF] ^ T[4][w1 >> 24] ^
        T[3][w2 & 0xFF] ^ T[2][(w2 >> 8) & 0xFF] ^ T[1][(w2 >> 16) & 0xFF] ^ T[0][w2 >> 24];
    p += 8;
    len -= 8;
  }
  while (len--) c = (c >> 8) ^ T[0][(c ^ *p++) & 0xFF];
  return c;
}

inline uint32_t crc32(const uint8_t* p, uint64_t len) {
  return crc_update(0xFFFFFFFFu, p, len) ^ 0xFFFFFFFFu;
}

// Finished Adler-32 of len bytes (starting from a = 1, b = 0).
inline uint32_t adler_update(const uint8_t* p, uint64_t len) {
  uint32_t a = 1, b = 0;
  while (len) {
    uint64_t run = len < 5552 ? len : 5552;
    len -= run;
    while (run >= 8) {
      a += p[0]; b += a; a += p[1]; b += a; a += p[2]; b += a; a += p[3]; b += a;
      a += p[4]; b += a; a += p[5]; b += a; a += p[6]; b += a; a += p[7]; b += a;
      p += 8;
      run -= 8;
    }
    while (run--) {
      a += *p++;
      b += a;
    }
    a %= 65521;
    b %= 65521;
  }
  return (b << 16) | a;
}

// a x b modulo the CRC polynomial, both in the reflected register form.
inline uint32_t gf2_multiply(uint32_t a, uint32_t b) {
  uint32_t p = 0;
  for (uint32_t m = 0x80000000u;; m >>= 1) {
    if (a & m) {
      p ^= b;
      if ((a & (m - 1)) == 0) break;
    }
    b = (b & 1) ? (b >> 1) ^ kCrcPoly : b >> 1;
  }
  return p;
}

// CRC-32 of A B from CRC(A), CRC(B) and the length of B.
inline uint32_t crc_combine(uint32_t crc1, uint32_t crc2, uint64_t len2) {
  if (len2 == 0) return crc1;
  uint32_t r = 0x80000000u, s = 0x40000000u;  // 1 and x
  // 8 x len2 may need 67 bits; walk the bits of len2 after three squarings of x.
  s = gf2_multiply(s, s);
  s = gf2_multiply(s, s);
  s = gf2_multiply(s, s);  // x^8
  for (uint64_t k = len2; k; k >>= 1) {
    if (k & 1) r = gf2_multiply(r, s);
    s = gf2_multiply(s, s);
  }
  return gf2_multiply(r, crc1) ^ crc2;
}

// Adler-32 of A B from Adler(A), Adler(B) and the length of B.
inline uint32_t adler_combine(uint32_t adler1, uint32_t adler2, uint64_t len2) {
  const uint64_t base = 65521;
  uint64_t lo1 = adler1 & 0xFFFF, lo2 = adler2 & 0xFFFF;
  uint64_t hi1 = adler1 >> 16, hi2 = adler2 >> 16;
  uint64_t sum1 = (lo1 + lo2 + base - 1) % base;
  uint64_t sum2 = (((lo1 + base - 1) % base) * (len2 % base) + hi1 + hi2) % base;
  return static_cast<uint32_t>((sum2 << 16) | sum1);
}

// CRC-32 (crc true) or Adler-32 of A B from those of A and B and the length of B.
inline uint32_t checksum_combine(bool crc, uint32_t sum1, uint32_t sum2, uint64_t len2) {
  return crc ? crc_combine(sum1, sum2, len2) : adler_combine(sum1, sum2, len2);
}

// Finished CRC-32 (crc true) or Adler-32 of a buffer; threads 1 = one pass on the
// calling thread, 2+ = at most that many workers, below 1 = hardware thread count.
inline uint32_t checksum(bool crc, const uint8_t* data, uint64_t len, int threads) {
  auto one = [crc](const uint8_t* p, uint64_t n) { return crc ? crc32(p, n) : adler_update(p, n); };
  if (len <= kChecksumPiece || threads == 1) return one(data, len);
  uint64_t n = (len + kChecksumPiece - 1) / kChecksumPiece;
  std::vector<uint32_t> slot(n);
  auto piece_len = [&](uint64_t i) {
    uint64_t lo = i * kChecksumPiece;
    return len - lo < kChecksumPiece ? len - lo : kChecksumPiece;
  };
  parallel_for(n, threads, [&](uint64_t i) {
    slot[i] = one(data + i * kChecksumPiece, piece_len(i));
  });
  uint32_t r = slot[0];
  for (uint64_t i = 1; i < n; ++i) r = checksum_combine(crc, r, slot[i], piece_len(i));
  return r;
}

}  // namespace detail
}  // namespace zlib
}  // namespace quorin
