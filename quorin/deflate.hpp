// The built-in deflate coder: hash-chain match finder, greedy and lazy parsing,
// length-limited Huffman codes and the choice of stored, fixed or dynamic blocks.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "quorin/buffer.hpp"
#include "quorin/tables.hpp"

namespace quorin {
namespace zlib {
namespace detail {

// Packs bits least significant first into a Buffer, 32 at a time.
struct BitWriter {
  Buffer* out;
  uint64_t acc = 0;
  int32_t nbits = 0;

  explicit BitWriter(Buffer* o) : out(o) {}

  // Adds `count` (at most 32) bits; flushes after every put, so at most 63 are pending.
  void put(uint32_t value, int32_t count) {
    acc |= static_cast<uint64_t>(value) << nbits;
    nbits += count;
    if (nbits >= 32) {
      uint32_t w = static_cast<uint32_t>(acc);
      std::memcpy(out->grow(4), &w, 4);
      acc >>= 32;
      nbits -= 32;
    }
  }

  // Writes the pending bits as whole bytes, zero-padded.
  void align() {
    // Rounds the pending bits up to bytes, low byte first: 13 pending bits take two bytes, the top
    // three bits zero.
    uint8_t* p = out->grow(static_cast<uint64_t>(nbits + 7) / 8);
    for (int32_t k = 0; k < nbits; k += 8) *p++ = static_cast<uint8_t>(acc >> k);
    acc = 0;
    nbits = 0;
  }
};

// Canonical codes per RFC 1951, each reversed over its length.
inline void huff_codes(const uint8_t* lengths, int n, uint16_t* codes) {
  uint16_t count[16] = {0};
  // Unused symbols have length 0, so their count is cleared before the first codes are laid out.
  for (int i = 0; i < n; ++i) count[lengths[i]]++;
  count[0] = 0;
  uint32_t next[16] = {0}, code = 0;
  for (int l = 1; l <= 15; ++l) {
    // Lengths {2,1,3,3} give count[1]=1, count[2]=1, count[3]=2, so next[1]=0, next[2]=2 and
    // next[3]=6; the symbols get 10, 0, 110 and 111 before reversal.
    code = (code + count[l - 1]) << 1;
    next[l] = code;
  }
  // Reversal lets BitWriter, which emits least significant bit first, send each code most
  // significant bit first.
  for (int i = 0; i < n; ++i)
    codes[i] = lengths[i] ? static_cast<uint16_t>(reverse_bits(next[lengths[i]]++, lengths[i])) : 0;
}

// Huffman code lengths of at most maxbits for n symbols (lengths zero on entry).
inline void huff_lengths(const uint32_t* freq, int n, int maxbits, uint8_t* lengths) {
  uint16_t sym[320];
  int m = 0;
  for (int s = 0; s < n; ++s)
    if (freq[s]) sym[m++] = static_cast<uint16_t>(s);
  // With no used symbol, or only one, symbols 0 and 1 (or the lone symbol and a partner) each get
  // one bit, so the lengths still describe a complete code.
  if (m == 0) {
    lengths[0] = lengths[1] = 1;
    return;
  }
  if (m == 1) {
    lengths[sym[0]] = 1;
    lengths[sym[0] == 0 ? 1 : 0] = 1;
    return;
  }
  // Ascending frequency with ties broken by symbol number keeps the lengths the same from run to
  // run.
  std::sort(sym, sym + m, [freq](uint16_t a, uint16_t b) {
    return freq[a] != freq[b] ? freq[a] < freq[b] : a < b;
  });
  uint32_t A[320];
  for (int i = 0; i < m; ++i) A[i] = freq[sym[i]];
  // In-place minimum-redundancy code lengths (Moffat and Katajainen).
  A[0] += A[1];
  // In the first pass, `root` is the oldest internal node not yet merged and `leaf` the next
  // unmerged leaf; each step builds node `next` from the two lightest, and a merged node's slot
  // then holds its parent's index.
  int root = 0, leaf = 2;
  for (int next = 1; next < m - 1; ++next) {
    if (leaf >= m || A[root] < A[leaf]) {
      A[next] = A[root];
      A[root] = static_cast<uint32_t>(next);
      ++root;
    } else {
      A[next] = A[leaf++];
    }
    if (leaf >= m || (root < next && A[root] < A[leaf])) {
      A[next] += A[root];
      A[root] = static_cast<uint32_t>(next);
      ++root;
    } else {
      A[next] += A[leaf++];
    }
  }
  // The second pass turns parent indices into depths: the root is 0 and each internal node lies
  // one below its parent.
  A[m - 2] = 0;
  for (int next = m - 3; next >= 0; --next) A[next] = A[A[next]] + 1;
  // The third pass counts internal nodes at each depth and fills the remaining slots there with
  // leaves from the right end. For freqs {1,1,2} the depths come out as 2, 2, 1, so the heaviest
  // symbol gets the shortest code.
  int avail = 1, taken = 0, depth = 0;
  root = m - 2;
  int next = m - 1;
  while (avail > 0) {
    while (root >= 0 && static_cast<int>(A[root]) == depth) {
      ++taken;
      --root;
    }
    while (avail > taken) {
      A[next--] = static_cast<uint32_t>(depth);
      --avail;
    }
    avail = 2 * taken;
    ++depth;
    taken = 0;
  }
  // Depths can reach m - 1 before limiting, so the histogram covers every symbol count.
  uint32_t count[320] = {0};
  int top = 0;
  for (int i = 0; i < m; ++i) {
    count[A[i]]++;
    if (static_cast<int>(A[i]) > top) top = static_cast<int>(A[i]);
  }
  // Over-long codes are folded to maxbits, and `total` is then the Kraft sum in units of
  // 2^-maxbits; anything above 2^maxbits is oversubscribed.
  if (top > maxbits) {
    for (int l = maxbits + 1; l <= top; ++l) {
      count[maxbits] += count[l];
      count[l] = 0;
    }
    uint64_t total = 0;
    for (int l = 1; l <= maxbits; ++l) total += static_cast<uint64_t>(count[l]) << (maxbits - l);
    // Each step removes one maxbits leaf and splits a shorter leaf into two one level deeper,
    // which lowers the sum by exactly one unit.
    while (total > (uint64_t(1) << maxbits)) {
      count[maxbits]--;
      for (int l = maxbits - 1; l >= 1; --l) {
        if (count[l]) {
          count[l]--;
          count[l + 1] += 2;
          break;
        }
      }
      --total;
    }
    top = maxbits;
  }
  // Lengths go out longest first in sorted order, so the rarest symbols take the longest codes.
  int i = 0;
  for (int l = top; l >= 1; --l)
    for (uint32_t k = 0; k < count[l]; ++k) lengths[sym[i++]] = static_cast<uint8_t>(l);
}

// Maps match lengths and distances to their deflate codes, and holds the fixed-code lengths and
// bit-reversed codes.
struct DeflateTables {
  uint8_t len_code[259];
  uint8_t dist_code_near[256];
  uint8_t dist_code_far[256];
  uint8_t fixed_lit_len[288];
  uint16_t fixed_lit_code[288];
  uint8_t fixed_dist_len[30];
  uint16_t fixed_dist_code[30];
  DeflateTables() {
    std::memset(len_code, 0, sizeof len_code);
    // Each length from 3 to 258 indexes its own entry, set to the code whose base and extra-bit
    // span cover it.
    for (int c = 0; c < 28; ++c)
      for (int k = 0; k < (1 << kLenExtra[c]); ++k) len_code[kLenBase[c] + k] = static_cast<uint8_t>(c);
    // Length 258 takes code 28 whatever the loop wrote there.
    len_code[258] = 28;
    for (int d = 0; d < 30; ++d) {
      for (uint32_t dist = kDistBase[d]; dist < kDistBase[d] + (1u << kDistExtra[d]); ++dist) {
        // Distances up to 256 index the near table; beyond that, (dist - 1) >> 7 indexes the far
        // table, so 257 maps to entry 2 and 32768 to entry 255.
        if (dist <= 256) dist_code_near[dist - 1] = static_cast<uint8_t>(d);
        else dist_code_far[(dist - 1) >> 7] = static_cast<uint8_t>(d);
      }
    }
    // The fixed literal/length lengths of RFC 1951: 8, 9, 7 and 8 bits over 0-143, 144-255,
    // 256-279 and 280-287.
    for (int i = 0; i < 288; ++i) fixed_lit_len[i] = i < 144 ? 8 : i < 256 ? 9 : i < 280 ? 7 : 8;
    huff_codes(fixed_lit_len, 288, fixed_lit_code);
    std::memset(fixed_dist_len, 5, sizeof fixed_dist_len);
    huff_codes(fixed_dist_len, 30, fixed_dist_code);
  }
};

inline const DeflateTables& deflate_tables() {
  // Built once, on the first call; C++ makes that initialisation thread-safe.
  static const DeflateTables tables;
  return tables;
}

inline uint32_t dist_code(const DeflateTables& t, uint32_t dist) {
  // Valid for distances 1 to 32768 only.
  return dist <= 256 ? t.dist_code_near[dist - 1] : t.dist_code_far[(dist - 1) >> 7];
}

struct LevelRow {
  uint16_t good_len, lazy_len, nice_len, chain_len;
  bool use_lazy;
};
// Indexed by the clamped level. Level 0 is all zero, and a Deflater at that level allocates no
// hash tables.
constexpr LevelRow kLevels[10] = {
    {0, 0, 0, 0, false},       {4, 4, 8, 4, false},      {4, 5, 16, 8, false},
    {4, 6, 32, 32, false},     {4, 4, 16, 16, true},     {8, 16, 32, 32, true},
    {8, 16, 128, 128, true},   {8, 32, 128, 256, true},  {32, 128, 258, 1024, true},
    {32, 258, 258, 4096, true}};

constexpr uint32_t kWindow = 32768;
// A block is closed once more than this many symbols are buffered, which keeps nsyms within the
// kWindow slots of syms.
constexpr uint64_t kBlockSymbols = 32765;

struct Deflater {
  int32_t level;
  uint16_t good_len, lazy_len, nice_len, chain_len;
  bool use_lazy;
  // head maps a hash to one more than the latest position inserted with it (0 for none); prev maps
  // a position modulo the window to its predecessor on the same chain; syms packs literal byte <<
  // 16, or length << 16 | distance.
  std::vector<uint32_t> head, prev, syms;
  uint64_t nsyms = 0;
  uint32_t lit_freq[286];
  uint32_t dist_freq[30];
  const uint8_t* src = nullptr;
  uint64_t src_len = 0;
  // The source span of the buffered symbols; a stored block copies it and its length prices that
  // choice.
  uint64_t block_start = 0, block_end = 0;

  explicit Deflater(int32_t lvl) {
    level = lvl < 0 ? 0 : lvl > 9 ? 9 : lvl;
    const LevelRow& r = kLevels[level];
    good_len = r.good_len;
    lazy_len = r.lazy_len;
    nice_len = r.nice_len;
    chain_len = r.chain_len;
    use_lazy = r.use_lazy;
    if (level > 0) {
      head.assign(kWindow, 0);
      prev.assign(kWindow, 0);
      syms.assign(kWindow, 0);
    }
    std::memset(lit_freq, 0, sizeof lit_freq);
    std::memset(dist_freq, 0, sizeof dist_freq);
  }

  void reset(const uint8_t* data, uint64_t len) {
    src = data;
    src_len = len;
    // prev needs no clearing: it is read only at positions reached from a fresh head, and stale
    // links are cut off in longest.
    std::fill(head.begin(), head.end(), 0u);
    nsyms = 0;
    std::memset(lit_freq, 0, sizeof lit_freq);
    std::memset(dist_freq, 0, sizeof dist_freq);
    block_start = block_end = 0;
  }

  uint32_t hash(uint64_t i) const {
    // Reads three bytes, so the caller ensures i + 3 <= src_len.
    uint32_t v = src[i] | uint32_t(src[i + 1]) << 8 | uint32_t(src[i + 2]) << 16;
    // The top 15 bits of the product give 0..32767, exactly the slots of head.
    return (v * 0x9E3779B1u) >> 17;
  }

  // Inserts position i (which has 3 bytes) and returns the previous head (0: none).
  uint32_t insert(uint64_t i) {
    uint32_t h = hash(i);
    uint32_t cand = head[h];
    prev[i & (kWindow - 1)] = cand;
    head[h] = static_cast<uint32_t>(i + 1);
    return cand;
  }

  // The longest match at pos longer than prev_len within the chain budget, or 0.
  uint32_t longest(uint64_t pos, uint32_t candidate, uint32_t prev_len, uint32_t& dist) const {
    uint64_t avail = src_len - pos;
    if (avail <= 2) return 0;
    uint32_t max = avail < 258 ? static_cast<uint32_t>(avail) : 258;
    if (prev_len >= max) return 0;
    uint32_t nice = nice_len < max ? nice_len : max;
    // A match already at good_len quarters the search: at level 6 (chain 128) a prev_len of 8
    // allows 32 candidates.
    uint32_t budget = prev_len >= good_len ? chain_len >> 2 : chain_len;
    if (budget == 0) budget = 1;
    uint32_t best = prev_len, best_dist = 0;
    const uint8_t* cur = src + pos;
    uint32_t c = candidate;
    for (;;) {
      uint64_t p = c - 1;
      uint64_t d = pos - p;
      if (d > kWindow) break;
      const uint8_t* m = src + p;
      // A candidate can beat `best` only if it agrees at that index too, so that byte is checked
      // first as a cheap rejection.
      if (m[best] == cur[best] && m[0] == cur[0] && m[1] == cur[1]) {
        uint32_t k = 2;
        for (;;) {
          // Eight bytes are compared per step while they fit under max; on a little-endian load
          // the lowest set bit of the XOR marks the first differing byte, so x = 0xFF0000 adds
          // two.
          if (k + 8 <= max) {
            uint64_t a, b;
            std::memcpy(&a, m + k, 8);
            std::memcpy(&b, cur + k, 8);
            uint64_t x = a ^ b;
            if (x) {
              k += static_cast<uint32_t>(__builtin_ctzll(x)) >> 3;
              break;
            }
            k += 8;
          } else {
            while (k < max && m[k] == cur[k]) ++k;
            break;
          }
        }
        if (k > best) {
          best = k;
          best_dist = static_cast<uint32_t>(d);
          if (best >= nice) break;
        }
      }
      if (--budget == 0) break;
      uint32_t nc = prev[p & (kWindow - 1)];
      // A link that is empty or not strictly backwards comes from a slot overwritten by a newer
      // position, and ends the chain.
      if (nc == 0 || nc - 1 >= p) break;
      c = nc;
    }
    // A zero distance means no candidate beat prev_len.
    if (!best_dist) return 0;
    dist = best_dist;
    return best;
  }

  void literal(uint64_t i) {
    syms[nsyms++] = uint32_t(src[i]) << 16;
    lit_freq[src[i]]++;
    block_end = i + 1;
  }

  void match(uint64_t pos, uint32_t len, uint32_t dist) {
    const DeflateTables& t = deflate_tables();
    // Lengths fit above bit 16 and match distances are at least 1, so a zero low half always means
    // a literal.
    syms[nsyms++] = len << 16 | dist;
    lit_freq[257 + t.len_code[len]]++;
    dist_freq[dist_code(t, dist)]++;
    block_end = pos + len;
  }

  void insert_run(uint64_t from, uint64_t to) {
    // Positions inside a match join the chains so later matches can start there; the last two
    // positions are skipped, as they lack three bytes.
    for (uint64_t k = from; k < to && k + 3 <= src_len; ++k) insert(k);
  }

  void compress(BitWriter& w) { use_lazy ? compress_lazy(w) : compress_greedy(w); }

  void compress_greedy(BitWriter& w) {
    uint64_t i = 0;
    while (i < src_len) {
      if (i + 3 > src_len) {
        literal(i++);
      } else {
        uint32_t cand = insert(i);
        uint32_t dist = 0, len = cand ? longest(i, cand, 2, dist) : 0;
        // A three-byte match more than 4096 back is coded as a literal instead.
        if (len <= 2 || (len == 3 && dist > 4096)) {
          literal(i++);
        } else {
          match(i, len, dist);
          // Matches longer than lazy_len leave their interior out of the hash chains.
          if (len <= lazy_len) insert_run(i + 1, i + len);
          i += len;
        }
      }
      // Every block written here is marked not last.
      if (nsyms > kBlockSymbols) block(w, false);
    }
    if (nsyms > 0) block(w, false);
  }

  // The match found at i - 1 waits: it is emitted if the one at i is no longer, else i - 1 becomes
  // a literal and the match at i waits in turn.
  void compress_lazy(BitWriter& w) {
    bool pending = false;
    uint32_t prev_len = 0, prev_dist = 0;
    uint64_t i = 0;
    while (i < src_len) {
      uint32_t cur_len = 0, cur_dist = 0;
      if (i + 3 <= src_len) {
        uint32_t cand = insert(i);
        // Once the pending match reaches lazy_len, no search is made at i.
        if (cand && prev_len < lazy_len) {
          cur_len = longest(i, cand, prev_len > 2 ? prev_len : 2, cur_dist);
          if (cur_len == 3 && cur_dist > 4096) cur_len = 0;
        }
      }
      // With 4 pending and 4 found at i, the pending match is emitted and i moves to i - 1 + 4;
      // had 6 been found, i - 1 would become a literal.
      if (pending && prev_len >= 3 && cur_len <= prev_len) {
        match(i - 1, prev_len, prev_dist);
        // Positions i - 1 and i are already in the chains.
        insert_run(i + 1, i - 1 + prev_len);
        i = i - 1 + prev_len;
        pending = false;
        prev_len = 0;
      } else if (pending) {
        literal(i - 1);
        prev_len = cur_len;
        prev_dist = cur_dist;
        ++i;
      } else {
        prev_len = cur_len;
        prev_dist = cur_dist;
        pending = true;
        ++i;
      }
      if (nsyms > kBlockSymbols) block(w, false);
    }
    // A position still pending at the end is the last byte, which has no match since fewer than
    // three bytes follow it.
    if (pending) {
      literal(src_len - 1);
      block(w, false);
    } else if (nsyms > 0) {
      block(w, false);
    }
  }

  // Writes len bytes as stored blocks (one empty block when len is 0).
  static void stored(const uint8_t* data, uint64_t len, BitWriter& w, bool last) {
    uint64_t done = 0;
    do {
      // LEN is a 16-bit field, so longer spans are split into 65,535-byte pieces.
      uint64_t piece = len - done < 65535 ? len - done : 65535;
      // Only the final piece of a last block gets BFINAL; type 00 marks it stored, and its header
      // must be byte-aligned.
      w.put(last && done + piece == len ? 1 : 0, 1);
      w.put(0, 2);
      w.align();
      uint8_t* p = w.out->grow(4 + piece);
      // LEN, then its one's complement NLEN, each low byte first.
      p[0] = static_cast<uint8_t>(piece);
      p[1] = static_cast<uint8_t>(piece >> 8);
      p[2] = static_cast<uint8_t>(~piece);
      p[3] = static_cast<uint8_t>(~piece >> 8);
      if (piece) std::memcpy(p + 4, data + done, piece);
      done += piece;
    } while (done < len);
  }

  void symbols(BitWriter& w, const uint16_t* lcode, const uint8_t* llen, const uint16_t* dcode,
               const uint8_t* dlen) const {
    const DeflateTables& t = deflate_tables();
    for (uint64_t k = 0; k < nsyms; ++k) {
      uint32_t s = syms[k];
      uint32_t dist = s & 0xFFFF;
      if (!dist) {
        uint32_t b = s >> 16;
        w.put(lcode[b], llen[b]);
        continue;
      }
      uint32_t L = s >> 16;
      uint32_t c = t.len_code[L];
      // The extra bits ride above the code in one put: at most 15 + 5 bits for lengths and 15 + 13
      // for distances, within 32.
      w.put(lcode[257 + c] | (L - kLenBase[c]) << llen[257 + c], llen[257 + c] + kLenExtra[c]);
      uint32_t d = dist_code(t, dist);
      w.put(dcode[d] | (dist - kDistBase[d]) << dlen[d], dlen[d] + kDistExtra[d]);
    }
    w.put(lcode[256], llen[256]);
  }

  // Closes the open block as the cheapest of stored, fixed and dynamic.
  void block(BitWriter& w, bool last);
};

inline void Deflater::block(BitWriter& w, bool last) {
  const DeflateTables& t = deflate_tables();
  // The end-of-block symbol is counted once so it always gets a code.
  lit_freq[256] = 1;
  uint8_t llen[286] = {0}, dlen[30] = {0};
  huff_lengths(lit_freq, 286, 15, llen);
  huff_lengths(dist_freq, 30, 15, dlen);
  // HLIT drops trailing unused lengths but never below 257; HDIST keeps at least one.
  int hlit = 286;
  while (hlit > 257 && !llen[hlit - 1]) --hlit;
  int hdist = 30;
  while (hdist > 1 && !dlen[hdist - 1]) --hdist;
  // Literal and distance lengths are run-length coded as one sequence, so runs may cross between
  // them.
  uint8_t seq[316];
  std::memcpy(seq, llen, hlit);
  std::memcpy(seq + hlit, dlen, hdist);
  const int total = hlit + hdist;
  // Run-length symbols: value in the low byte, extra value in the next.
  uint16_t rle[316];
  int nrle = 0;
  uint32_t clfreq[19] = {0};
  uint64_t rep16 = 0, rep17 = 0, rep18 = 0;
  // Eight 8s become one 8, a 16 repeating 6 (extra 3) and one 8; 150 zeros become an 18 of 138
  // (extra 127) and an 18 of 12 (extra 1); five zeros become a 17 with extra 2.
  for (int i = 0; i < total;) {
    uint8_t v = seq[i];
    int r = 1;
    while (i + r < total && seq[i + r] == v) ++r;
    i += r;
    if (v) {
      rle[nrle++] = v;
      clfreq[v]++;
      --r;
      while (r >= 3) {
        int k = r < 6 ? r : 6;
        rle[nrle++] = static_cast<uint16_t>(16 | (k - 3) << 8);
        clfreq[16]++;
        rep16++;
        r -= k;
      }
    } else {
      while (r > 10) {
        int k = r < 138 ? r : 138;
        rle[nrle++] = static_cast<uint16_t>(18 | (k - 11) << 8);
        clfreq[18]++;
        rep18++;
        r -= k;
      }
      if (r >= 3) {
        rle[nrle++] = static_cast<uint16_t>(17 | (r - 3) << 8);
        clfreq[17]++;
        rep17++;
        r = 0;
      }
    }
    while (r-- > 0) {
      rle[nrle++] = v;
      clfreq[v]++;
    }
  }
  uint8_t cllen[19] = {0};
  // Code-length lengths travel in 3-bit fields, hence the 7-bit limit.
  huff_lengths(clfreq, 19, 7, cllen);
  int hclen = 19;
  while (hclen > 4 && !cllen[kClOrder[hclen - 1]]) --hclen;
  const uint64_t L = block_end - block_start;
  // Costs in bits: the 3-bit block header, plus for dynamic the 5 + 5 + 4 count fields and 3 bits
  // per code-length length sent.
  uint64_t extra = 0, fixed = 3, dynamic = 17 + 3 * static_cast<uint64_t>(hclen);
  uint64_t ndist = 0;
  for (int c = 0; c < 29; ++c) extra += uint64_t(lit_freq[257 + c]) * kLenExtra[c];
  for (int d = 0; d < 30; ++d) {
    extra += uint64_t(dist_freq[d]) * kDistExtra[d];
    ndist += dist_freq[d];
    dynamic += uint64_t(dist_freq[d]) * dlen[d];
  }
  for (int s = 0; s < 286; ++s) {
    fixed += uint64_t(lit_freq[s]) * t.fixed_lit_len[s];
    dynamic += uint64_t(lit_freq[s]) * llen[s];
  }
  fixed += 5 * ndist + extra;
  for (int s = 0; s < 19; ++s) dynamic += uint64_t(clfreq[s]) * cllen[s];
  dynamic += 2 * rep16 + 3 * rep17 + 7 * rep18 + extra;
  // Per piece of up to 65,535 bytes: 3 header bits and 32 for LEN/NLEN, plus up to 7 bits of
  // padding; 100,000 bytes cost 800,000 + 70 + 7.
  const uint64_t stored_cost = 8 * L + 35 * ((L + 65534) / 65535) + 7;
  const uint64_t best = fixed < dynamic ? fixed : dynamic;
  w.out->reserve(w.out->size + best / 8 + 64);
  // Stored wins only when strictly cheaper and non-empty, and fixed wins ties with dynamic.
  if (L > 0 && stored_cost < best) {
    stored(src + block_start, L, w, last);
  } else if (fixed <= dynamic) {
    w.put(last ? 1 : 0, 1);
    w.put(1, 2);
    symbols(w, t.fixed_lit_code, t.fixed_lit_len, t.fixed_dist_code, t.fixed_dist_len);
  } else {
    uint16_t lcode[286], dcode[30], clcode[19];
    huff_codes(llen, 286, lcode);
    huff_codes(dlen, 30, dcode);
    huff_codes(cllen, 19, clcode);
    w.put(last ? 1 : 0, 1);
    w.put(2, 2);
    w.put(static_cast<uint32_t>(hlit - 257), 5);
    w.put(static_cast<uint32_t>(hdist - 1), 5);
    w.put(static_cast<uint32_t>(hclen - 4), 4);
    // The code-length lengths are sent in kClOrder order, trimmed to hclen entries.
    for (int i = 0; i < hclen; ++i) w.put(cllen[kClOrder[i]], 3);
    static const uint8_t xbits[3] = {2, 3, 7};
    for (int i = 0; i < nrle; ++i) {
      uint32_t s = rle[i] & 0xFF;
      w.put(clcode[s], cllen[s]);
      // Repeat codes 16, 17 and 18 carry 2, 3 and 7 extra bits, taken from the high byte.
      if (s >= 16) w.put(rle[i] >> 8, xbits[s - 16]);
    }
    symbols(w, lcode, llen, dcode, dlen);
  }
  std::memset(lit_freq, 0, sizeof lit_freq);
  std::memset(dist_freq, 0, sizeof dist_freq);
  nsyms = 0;
  // The next block's stored span starts where this one's symbols ended.
  block_start = block_end;
}

}  // namespace detail
}  // namespace zlib
}  // namespace quorin
