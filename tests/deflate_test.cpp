// The built-in coder: code-length limiting, the bit writer under full load, block choice.
#include "quorin/deflate.hpp"

#include <gtest/gtest.h>

#include "quorin/inflate.hpp"
#include "quorin_bits.hpp"
#include "quorin_peer.hpp"

namespace qz = quorin::zlib;
namespace qd = quorin::zlib::detail;

namespace {
// Kraft sum scaled by 2^15; a complete code sums to exactly 32768.
uint64_t kraft(const uint8_t* len, int n) {
  uint64_t k = 0;
  for (int i = 0; i < n; ++i)
    if (len[i]) k += uint64_t(1) << (15 - len[i]);
  return k;
}
}  // namespace

TEST(HuffLengths, LimitedAndComplete) {
  struct Case {
    const char* name;
    std::vector<uint32_t> freq;
    int maxbits;
  };
  std::vector<Case> cases;
  std::vector<uint32_t> fib(45);  // depths up to 44 before limiting
  fib[0] = fib[1] = 1;
  for (size_t i = 2; i < fib.size(); ++i) fib[i] = fib[i - 1] + fib[i - 2];
  cases.push_back({"fibonacci 45", fib, 15});
  cases.push_back({"fibonacci 19 into 7", std::vector<uint32_t>(fib.begin(), fib.begin() + 19), 7});
  std::vector<uint32_t> skew(286, 0);
  for (int i = 0; i < 286; ++i) skew[i] = i < 30 ? fib[i] : 1;
  cases.push_back({"skewed 286", skew, 15});
  cases.push_back({"uniform", std::vector<uint32_t>(286, 7), 15});
  cases.push_back({"two", {0, 5, 0, 9}, 15});
  for (const auto& c : cases) {
    std::vector<uint8_t> len(c.freq.size(), 0);
    qd::huff_lengths(c.freq.data(), static_cast<int>(c.freq.size()), c.maxbits, len.data());
    uint64_t k = 0;
    for (size_t i = 0; i < len.size(); ++i) {
      EXPECT_LE(len[i], c.maxbits) << c.name;
      EXPECT_EQ(len[i] != 0, c.freq[i] != 0) << c.name << " symbol " << i;
      if (len[i]) k += uint64_t(1) << (c.maxbits - len[i]);
    }
    EXPECT_EQ(k, uint64_t(1) << c.maxbits) << c.name;
  }
  // No or one used symbol: two codes of length 1.
  const std::pair<std::vector<uint32_t>, std::vector<uint8_t>> tiny[] = {
      {{0, 0, 0}, {1, 1, 0}}, {{0, 0, 4}, {1, 0, 1}}, {{4, 0, 0}, {1, 1, 0}}};
  for (const auto& t : tiny) {
    std::vector<uint8_t> len(3, 0);
    qd::huff_lengths(t.first.data(), 3, 15, len.data());
    EXPECT_EQ(len, t.second);
    EXPECT_EQ(kraft(len.data(), 3), 32768u);
  }
}

// A match coded with 15-bit codes and the most extra bits (20 + 28 bits) written while
// 31 bits are pending: every bit must arrive.
TEST(BitWriter, LongestMatchWithFullAccumulator) {
  qz::Buffer out;
  qd::BitWriter w(&out);
  qd::Deflater d(6);
  uint16_t lcode[286] = {0}, dcode[30] = {0};
  uint8_t llen[286] = {0}, dlen[30] = {0};
  lcode[284] = 0x5B6D, llen[284] = 15;  // length 257: code 284, 5 extra bits = 30
  dcode[29] = 0x3A5C, dlen[29] = 15;    // distance 32768: code 29, 13 extra bits = 8191
  lcode[256] = 1, llen[256] = 2;
  d.syms[0] = 257u << 16 | 32768u;
  d.nsyms = 1;
  w.put(0x5AAAAAAA, 31);
  d.symbols(w, lcode, llen, dcode, dlen);
  w.align();
  quorin_test::Bits b;
  b.put(0x5AAAAAAA, 31);
  b.put(0x5B6D, 15), b.put(30, 5), b.put(0x3A5C, 15), b.put(8191, 13), b.put(1, 2);
  auto want = b.done();
  EXPECT_EQ(std::vector<uint8_t>(out.data, out.data + out.size), want);
}

namespace {
// Compresses one chunk with the built-in coder and returns the block types it wrote.
std::vector<int> block_types(const std::vector<uint8_t>& in, int level, std::vector<uint8_t>* decoded) {
  qz::Buffer out;
  qd::BitWriter w(&out);
  qd::Deflater d(level);
  d.reset(in.data(), in.size());
  d.compress(w);
  w.put(3, 3);  // final empty fixed block
  w.put(0, 7);
  w.align();
  std::vector<int> types;
  qz::Buffer dec;
  qd::Out o;
  o.owner = &dec;
  qd::Inflater inf(out.data, out.size, o);
  inf.start_at(0);
  for (;;) {
    uint64_t p = inf.position();
    types.push_back(static_cast<int>((out.data[p / 8] | out.data[p / 8 + 1] << 8) >> (p % 8) >> 1 & 3));
    auto r = inf.run(p + 1);
    if (r.status != qd::kStopped) {
      EXPECT_EQ(r.status, qd::kFinished);
      break;
    }
  }
  types.pop_back();  // the closing block
  decoded->assign(dec.data, dec.data + o.len);
  return types;
}
}  // namespace

TEST(Deflater, BlockChoiceAndSymbolLimit) {
  std::vector<uint8_t> dec;
  auto noise = quorin_test::noise(100000);
  for (int t : block_types(noise, 6, &dec)) EXPECT_EQ(t, 0);
  EXPECT_EQ(dec, noise);
  std::vector<uint8_t> two = {'a', 'b'};
  EXPECT_EQ(block_types(two, 6, &dec), std::vector<int>{1});
  EXPECT_EQ(dec, two);
  // 32766 symbols close a block: 40000 bytes of noise (nearly all literals) give two.
  auto text = quorin_test::noise(40000, 9);
  auto types = block_types(text, 1, &dec);
  EXPECT_EQ(dec, text);
  EXPECT_EQ(types.size(), 2u);
}

TEST(Deflater, RepeatsAndFarShortMatches) {
  std::vector<uint8_t> dec;
  std::vector<uint8_t> run(10000, 'z');
  qz::Buffer out;
  qd::BitWriter w(&out);
  qd::Deflater d(6);
  d.reset(run.data(), run.size());
  d.compress(w);
  EXPECT_LT(out.size, 100u);  // one literal and matches of 258 at distance 1
  // The same 3 bytes 5000 apart inside noise cost literals; the output decodes right
  // at every level.
  auto data = quorin_test::noise(10000);
  data[100] = data[5100] = 'q', data[101] = data[5101] = 'r', data[102] = data[5102] = 's';
  for (int level = 1; level <= 9; ++level) {
    block_types(data, level, &dec);
    EXPECT_EQ(dec, data) << level;
  }
}
