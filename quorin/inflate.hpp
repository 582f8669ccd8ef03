// The built-in raw-deflate decoder: bit reader, two-level Huffman tables, block decoding.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "quorin/buffer.hpp"
#include "quorin/tables.hpp"

namespace quorin {
namespace zlib {
namespace detail {

// Entry layout: bits 0-3 bits consumed, 4-7 kind, 8-15 extra bits or sub-table width,
// 16-31 value (literal, base, or sub-table offset).
enum : uint32_t { kKindLiteral = 0, kKindBase = 1, kKindEnd = 2, kKindLink = 3, kKindInvalid = 4 };
constexpr uint32_t kInvalidEntry = kKindInvalid << 4;

struct HuffTable {
  std::vector<uint32_t> entries;
  int32_t root_bits = 0;
};

inline uint32_t huff_entry_value(int sym, bool distance, uint32_t consumed) {
  uint32_t kind, value = 0, extra = 0;
  if (distance) {
    if (sym >= 30) return kInvalidEntry | consumed;
    kind = kKindBase;
    value = kDistBase[sym];
    extra = kDistExtra[sym];
  } else if (sym < 256) {
    kind = kKindLiteral;
    value = static_cast<uint32_t>(sym);
  } else if (sym == 256) {
    kind = kKindEnd;
  } else if (sym <= 285) {
    kind = kKindBase;
    value = kLenBase[sym - 257];
    extra = kLenExtra[sym - 257];
  } else {
    return kInvalidEntry | consumed;
  }
  return value << 16 | extra << 8 | kind << 4 | consumed;
}

// Kraft test over code lengths 1..15; false when the code space is over-subscribed.
inline bool lengths_fit(const uint16_t* count) {
  int64_t left = 2 - count[1];
  if (left < 0) return false;
  for (int l = 2; l <= 15; ++l) {
    left = 2 * left - count[l];
    if (left < 0) return false;
  }
  return true;
}

// Builds the decode table of `count` code lengths; false when over-subscribed.
inline bool huff_table(const uint8_t* lengths, int count, int root_bits, bool distance, HuffTable& table) {
  uint16_t cnt[16] = {0};
  for (int i = 0; i < count; ++i) cnt[lengths[i]]++;
  cnt[0] = 0;
  if (!lengths_fit(cnt)) return false;
  uint32_t next[16] = {0};
  uint32_t code = 0;
  for (int l = 1; l <= 15; ++l) {
    code = (code + cnt[l - 1]) << 1;
    next[l] = code;
  }
  table.root_bits = root_bits;
  const uint32_t root_size = 1u << root_bits;
  table.entries.assign(root_size, kInvalidEntry);
  uint32_t rev[320];
  uint8_t sub_width[1024] = {0};
  for (int s = 0; s < count; ++s) {
    int l = lengths[s];
    if (!l) continue;
    rev[s] = reverse_bits(next[l]++, l);
    if (l > root_bits) {
      uint32_t slot = rev[s] & (root_size - 1);
      uint8_t w = static_cast<uint8_t>(l - root_bits);
      if (w > sub_width[slot]) sub_width[slot] = w;
    }
  }
  for (uint32_t slot = 0; slot < root_size; ++slot) {
    if (!sub_width[slot]) continue;
    uint32_t w = sub_width[slot];
    uint32_t off = static_cast<uint32_t>(table.entries.size());
    table.entries[slot] = off << 16 | w << 8 | kKindLink << 4 | static_cast<uint32_t>(root_bits);
    table.entries.resize(off + (1u << w), kInvalidEntry);
  }
  for (int s = 0; s < count; ++s) {
    int l = lengths[s];
    if (!l) continue;
    if (l <= root_bits) {
      uint32_t e = huff_entry_value(s, distance, static_cast<uint32_t>(l));
      for (uint32_t i = rev[s]; i < root_size; i += 1u << l) table.entries[i] = e;
    } else {
      uint32_t link = table.entries[rev[s] & (root_size - 1)];
      uint32_t off = link >> 16, w = (link >> 8) & 0xFF;
      uint32_t sub_len = static_cast<uint32_t>(l - root_bits);
      uint32_t e = huff_entry_value(s, distance, sub_len);
      for (uint32_t i = rev[s] >> root_bits; i < (1u << w); i += 1u << sub_len) table.entries[off + i] = e;
    }
  }
  return true;
}

struct FixedTables {
  HuffTable lit, dist;
  FixedTables() {
    uint8_t l[288];
    for (int i = 0; i < 288; ++i) l[i] = i < 144 ? 8 : i < 256 ? 9 : i < 280 ? 7 : 8;
    huff_table(l, 288, 10, false, lit);
    uint8_t d[30];
    std::memset(d, 5, sizeof d);
    huff_table(d, 30, 8, true, dist);
  }
};

inline const FixedTables& fixed_tables() {
  static const FixedTables tables;
  return tables;
}

enum : int32_t { kFinished = 0, kStopped = 1, kFailed = 2 };

struct RunResult {
  int32_t status = kFailed;
  uint64_t bit = 0;
};

struct Inflater {
  const uint8_t* data = nullptr;
  uint64_t size = 0;
  uint64_t pos = 0;
  uint64_t bitbuf = 0;
  int32_t bitcount = 0;
  Out* out = nullptr;

  Inflater(const uint8_t* d, uint64_t n, Out& o) : data(d), size(n), out(&o) {}

  uint64_t position() const { return pos * 8 - static_cast<uint64_t>(bitcount); }

  // Places the reader at stream bit b.
  void start_at(uint64_t b) {
    pos = b / 8;
    bitbuf = 0;
    bitcount = 0;
    refill();
    consume(static_cast<int>(b % 8));
  }

  void consume(int n) {
    bitbuf >>= n;
    bitcount -= n;
  }

  // Tops the bit buffer up to at least 56 bits; past the end of the input it supplies
  // zero bits and lets pos run beyond size (runs test the position).
  void refill() {
    if (bitcount > 56) return;
    if (pos + 8 <= size && pos + 8 >= pos) {
      uint64_t w;
      std::memcpy(&w, data + pos, 8);
      bitbuf |= w << bitcount;
      pos += static_cast<uint64_t>(63 - bitcount) / 8;
      bitcount |= 56;
      return;
    }
    while (bitcount <= 56) {
      if (pos < size) bitbuf |= static_cast<uint64_t>(data[pos]) << bitcount;
      ++pos;
      bitcount += 8;
    }
  }

  uint32_t bits(int n) const { return static_cast<uint32_t>(bitbuf & ((uint64_t(1) << n) - 1)); }

  bool header(HuffTable& lit, HuffTable& dist) {
    if (bitcount < 14) refill();
    uint32_t hlit = bits(5), hdist = (bitbuf >> 5) & 31, hclen = (bitbuf >> 10) & 15;
    consume(14);
    if (hlit > 29 || hdist > 29) return false;
    uint8_t cl[19] = {0};
    for (uint32_t i = 0; i < hclen + 4; ++i) {
      if (bitcount < 3) refill();
      cl[kClOrder[i]] = static_cast<uint8_t>(bits(3));
      consume(3);
    }
    uint16_t cnt[16] = {0};
    for (int i = 0; i < 19; ++i) cnt[cl[i]]++;
    cnt[0] = 0;
    if (!lengths_fit(cnt)) return false;
    // Direct 7-bit table of (symbol << 8 | length); length 0 = no code.
    uint16_t direct[128] = {0};
    uint32_t next[8] = {0}, code = 0;
    for (int l = 1; l <= 7; ++l) {
      code = (code + cnt[l - 1]) << 1;
      next[l] = code;
    }
    for (int s = 0; s < 19; ++s) {
      int l = cl[s];
      if (!l) continue;
      uint32_t r = reverse_bits(next[l]++, l);
      for (uint32_t i = r; i < 128; i += 1u << l) direct[i] = static_cast<uint16_t>(s << 8 | l);
    }
    const uint32_t total = hlit + 257 + hdist + 1;
    uint8_t lens[320];
    uint32_t n = 0;
    while (n < total) {
      if (bitcount < 14) refill();
      uint16_t e = direct[bits(7)];
      int l = e & 0xFF, sym = e >> 8;
      if (!l) return false;
      consume(l);
      if (sym < 16) {
        lens[n++] = static_cast<uint8_t>(sym);
        continue;
      }
      uint32_t rep;
      uint8_t v = 0;
      if (sym == 16) {
        if (n == 0) return false;
        v = lens[n - 1];
        rep = 3 + bits(2);
        consume(2);
      } else if (sym == 17) {
        rep = 3 + bits(3);
        consume(3);
      } else {
        rep = 11 + bits(7);
        consume(7);
      }
      if (n + rep > total) return false;
      std::memset(lens + n, v, rep);
      n += rep;
    }
    if (lens[256] == 0) return false;
    return huff_table(lens, static_cast<int>(hlit + 257), 10, false, lit) &&
           huff_table(lens + hlit + 257, static_cast<int>(hdist + 1), 8, true, dist);
  }

  // Copies a match of `length` bytes from `dist` back. With `slack` (8 spare bytes
  // reserved after the match) it moves whole words and may write up to 7 bytes past
  // the match; 16-byte moves are used only while 16 bytes of the match remain.
  static void copy_match(uint8_t* d, uint32_t dist, uint32_t length, bool slack) {
    const uint8_t* s = d - dist;
    uint8_t* end = d + length;
    if (!slack) {
      while (d < end) *d++ = *s++;
      return;
    }
    if (dist == 1) {
      std::memset(d, *s, length);
      return;
    }
    if (dist < 8) {
      // The output repeats with period dist, hence also with period D = a multiple of
      // dist of at least 8: write the first D bytes singly, then copy words D back.
      uint32_t D = dist * ((8 + dist - 1) / dist);
      uint8_t* head_end = length < D ? end : d + D;
      while (d < head_end) *d++ = *s++;
      s = d - D;
    } else if (dist >= 16) {
      while (end - d >= 16) {
        std::memcpy(d, s, 16);
        d += 16;
        s += 16;
      }
    }
    while (d < end) {
      std::memcpy(d, s, 8);
      d += 8;
      s += 8;
    }
  }

  // Decodes one Huffman block's symbols through its end-of-block code. The hot state
  // lives in locals so that byte stores cannot force it back to memory.
  bool codes(const HuffTable& lit, const HuffTable& dist) {
    const uint32_t* lt = lit.entries.data();
    const uint32_t* dt = dist.entries.data();
    const int lroot = lit.root_bits, droot = dist.root_bits;
    const uint64_t lmask = (uint64_t(1) << lroot) - 1;
    const uint64_t dmask = (uint64_t(1) << droot) - 1;
    const uint64_t end_bit = size * 8;
    const uint8_t* const in = data;
    Out& o = *out;
    uint64_t bb = bitbuf, ps = pos;
    int bc = bitcount;
    uint8_t* ob = o.buf;
    uint64_t ol = o.len, oc = o.cap;
    bool ok = false;
    for (;;) {
      if (bc <= 47) {
        if (ps + 8 <= size) {
          uint64_t w;
          std::memcpy(&w, in + ps, 8);
          bb |= w << bc;
          ps += static_cast<uint64_t>(63 - bc) >> 3;
          bc |= 56;
        } else {
          while (bc <= 56) {
            if (ps < size) bb |= static_cast<uint64_t>(in[ps]) << bc;
            ++ps;
            bc += 8;
          }
          // Past the input the reader supplies zeros; stop as soon as they are reached.
          if (ps * 8 - static_cast<uint64_t>(bc) > end_bit) break;
        }
      }
      uint32_t e = lt[bb & lmask];
      if (((e >> 4) & 15) == kKindLink) {
        bb >>= lroot;
        bc -= lroot;
        e = lt[(e >> 16) + (bb & ((uint64_t(1) << ((e >> 8) & 0xFF)) - 1))];
      }
      bb >>= (e & 15);
      bc -= static_cast<int>(e & 15);
      const uint32_t kind = (e >> 4) & 15;
      if (kind == kKindLiteral) {
        if (ol >= oc) {
          o.len = ol;
          if (!o.room(1)) break;
          ob = o.buf;
          ol = o.len;
          oc = o.cap;
        }
        ob[ol++] = static_cast<uint8_t>(e >> 16);
        continue;
      }
      if (kind != kKindBase) {
        ok = kind == kKindEnd;
        break;
      }
      const uint32_t nx = (e >> 8) & 0xFF;
      const uint32_t length = (e >> 16) + static_cast<uint32_t>(bb & ((uint64_t(1) << nx) - 1));
      bb >>= nx;
      bc -= static_cast<int>(nx);
      uint32_t de = dt[bb & dmask];
      if (((de >> 4) & 15) == kKindLink) {
        bb >>= droot;
        bc -= droot;
        de = dt[(de >> 16) + (bb & ((uint64_t(1) << ((de >> 8) & 0xFF)) - 1))];
      }
      bb >>= (de & 15);
      bc -= static_cast<int>(de & 15);
      if (((de >> 4) & 15) != kKindBase) break;
      const uint32_t dx = (de >> 8) & 0xFF;
      const uint32_t distance = (de >> 16) + static_cast<uint32_t>(bb & ((uint64_t(1) << dx) - 1));
      bb >>= dx;
      bc -= static_cast<int>(dx);
      if (distance > ol) break;
      bool slack = true;
      if (ol + length + 8 > oc) {
        o.len = ol;
        if (!o.room(length + 8)) {
          if (!o.room(length)) break;
          slack = false;
        }
        ob = o.buf;
        ol = o.len;
        oc = o.cap;
      }
      copy_match(ob + ol, distance, length, slack);
      ol += length;
    }
    bitbuf = bb;
    bitcount = bc;
    pos = ps;
    o.len = ol;
    return ok;
  }

  bool stored() {
    consume(bitcount % 8);
    if (bitcount < 32) refill();
    uint32_t len = bits(16), nlen = (bitbuf >> 16) & 0xFFFF;
    if (nlen != (len ^ 0xFFFF)) return false;
    consume(32);
    pos -= static_cast<uint64_t>(bitcount) / 8;
    bitbuf = 0;
    bitcount = 0;
    if (pos > size || len > size - pos) return false;
    if (!out->room(len)) return false;
    if (len) std::memcpy(out->buf + out->len, data + pos, len);
    out->len += len;
    pos += len;
    return true;
  }

  // Decodes whole blocks until the final one, a block boundary at or past `stop`,
  // the output limit, or an error.
  RunResult run(uint64_t stop) {
    HuffTable lit, dist;
    for (;;) {
      uint64_t p = position();
      if (out->total() >= out->limit) out->limited = true;
      if (p >= stop || out->limited) return {kStopped, p};
      if (bitcount < 3) refill();
      uint32_t final = bits(1), type = (bitbuf >> 1) & 3;
      consume(3);
      bool ok;
      if (type == 0) {
        ok = stored();
      } else if (type == 1) {
        ok = codes(fixed_tables().lit, fixed_tables().dist);
      } else if (type == 2) {
        ok = header(lit, dist) && codes(lit, dist);
      } else {
        ok = false;
      }
      if (!ok || position() > size * 8) return {kFailed, position()};
      if (final) return {kFinished, position()};
    }
  }
};

}  // namespace detail
}  // namespace zlib
}  // namespace quorin
