// The built-in inflater: hand-made streams for block types, table limits and bad input.
#include "quorin/inflate.hpp"

#include <gtest/gtest.h>

#include "quorin_bits.hpp"
#include "quorin_peer.hpp"

namespace qd = quorin::zlib::detail;
using quorin_test::Bits;

namespace {

struct Decoded {
  qd::RunResult r;
  std::vector<uint8_t> out;
};

Decoded decode(const std::vector<uint8_t>& in, uint64_t start = 0, uint64_t stop = qd::kNoLimit) {
  quorin::zlib::Buffer b;
  qd::Out o;
  o.owner = &b;
  qd::Inflater inf(in.data(), in.size(), o);
  inf.start_at(start);
  Decoded d;
  d.r = inf.run(stop);
  d.out.assign(o.buf, o.buf + o.len);
  return d;
}

// Fixed-code symbols: literal/length (with extra bits) and distance.
void fixed_lit(Bits& b, int sym) {
  if (sym < 144) b.code(0x30 + sym, 8);
  else if (sym < 256) b.code(0x190 + sym - 144, 9);
  else if (sym < 280) b.code(sym - 256, 7);
  else b.code(0xC0 + sym - 280, 8);
}
void fixed_match(Bits& b, int len_sym, uint32_t len_extra, int nextra, int dist_sym, uint32_t dist_extra,
                 int dextra) {
  fixed_lit(b, len_sym);
  b.put(len_extra, nextra);
  b.code(static_cast<uint32_t>(dist_sym), 5);
  b.put(dist_extra, dextra);
}

// A dynamic block: literals 'a' and 'b', end of block, length symbol 257 (3 bytes), with
// the given distance lengths; then the symbols in `syms` (-1 = match of 3 at distance 1).
std::vector<uint8_t> dynamic_block(const std::vector<int>& dist, const std::vector<int>& syms) {
  std::vector<int> lit(258, 0);
  lit['a'] = 2;
  lit['b'] = 2;
  lit[256] = 2;
  lit[257] = 2;
  auto lc = quorin_test::canonical(lit);
  auto dc = quorin_test::canonical(dist);
  Bits b;
  quorin_test::dynamic_header(b, true, lit, dist);
  for (int s : syms) {
    if (s >= 0) {
      b.code(lc[s], 2);
    } else {
      b.code(lc[257], 2);
      b.code(dc[0], dist[0]);
    }
  }
  b.code(lc[256], 2);
  return b.done();
}

}  // namespace

TEST(Inflater, DistanceCodeWithoutCodesAllowsOnlyLiterals) {
  auto ok = decode(dynamic_block({0}, {'a', 'b'}));
  EXPECT_EQ(ok.r.status, qd::kFinished);
  EXPECT_EQ(std::string(ok.out.begin(), ok.out.end()), "ab");
  EXPECT_EQ(decode(dynamic_block({0}, {'a', -1})).r.status, qd::kFailed);
}

TEST(Inflater, SingleDistanceCodeOfLengthOneIsAccepted) {
  auto d = decode(dynamic_block({1}, {'a', -1}));
  EXPECT_EQ(d.r.status, qd::kFinished);
  EXPECT_EQ(std::string(d.out.begin(), d.out.end()), "aaaa");
}

TEST(Inflater, MatchDistanceLimits) {
  // Literal 'x', then length 258 (symbol 285) at distance 1: 259 equal bytes.
  Bits a;
  a.put(1, 1);
  a.put(1, 2);
  fixed_lit(a, 'x');
  fixed_match(a, 285, 0, 0, 0, 0, 0);
  fixed_lit(a, 256);
  auto d = decode(a.done());
  ASSERT_EQ(d.r.status, qd::kFinished);
  EXPECT_EQ(d.out, std::vector<uint8_t>(259, 'x'));
  // Three literals, then distance 3 (allowed) or 4 (before the output).
  for (int dist_sym : {2, 3}) {
    Bits b;
    b.put(1, 1);
    b.put(1, 2);
    for (char c : std::string("abc")) fixed_lit(b, c);
    fixed_match(b, 257, 0, 0, dist_sym, 0, 0);
    fixed_lit(b, 256);
    auto r = decode(b.done());
    if (dist_sym == 2) {
      EXPECT_EQ(r.r.status, qd::kFinished);
      EXPECT_EQ(std::string(r.out.begin(), r.out.end()), "abcabc");
    } else {
      EXPECT_EQ(r.r.status, qd::kFailed);
    }
  }
}

// Match copies stay within the 8 spare bytes they reserve, and an output of exactly the
// decoded size is filled with the exact copy.
TEST(Inflater, MatchCopiesStayInsideTheirRoom) {
  // 40 literals, then a match of 33 bytes (a 16-byte block copy would run 15 bytes past
  // it) at distance 20.
  Bits b;
  b.put(1, 1);
  b.put(1, 2);
  std::vector<uint8_t> want;
  for (int i = 0; i < 40; ++i) {
    fixed_lit(b, 'A' + i % 26);
    want.push_back(static_cast<uint8_t>('A' + i % 26));
  }
  fixed_match(b, 272, 2, 2, 8, 3, 3);  // length 31 + 2, distance 17 + 3
  for (int i = 0; i < 33; ++i) want.push_back(want[want.size() - 20]);
  fixed_lit(b, 256);
  auto z = b.done();
  for (uint64_t spare : {0, 1, 7, 8, 9, 15, 16}) {
    std::vector<uint8_t> out(want.size() + spare + 32, 0xA5);
    qd::Out o;
    o.buf = out.data();
    o.cap = want.size() + spare;
    qd::Inflater inf(z.data(), z.size(), o);
    inf.start_at(0);
    ASSERT_EQ(inf.run(qd::kNoLimit).status, qd::kFinished) << spare;
    ASSERT_TRUE(std::equal(want.begin(), want.end(), out.begin()));
    for (size_t k = o.cap; k < out.size(); ++k) ASSERT_EQ(out[k], 0xA5) << "spare " << spare << " byte " << k;
  }
  // One byte short: the fixed output cannot grow, so the decode fails.
  std::vector<uint8_t> small(want.size() - 1);
  qd::Out o;
  o.buf = small.data();
  o.cap = small.size();
  qd::Inflater inf(z.data(), z.size(), o);
  inf.start_at(0);
  EXPECT_EQ(inf.run(qd::kNoLimit).status, qd::kFailed);
}

TEST(Inflater, RejectsBadDynamicHeaders) {
  std::vector<int> lit(257, 0);
  lit[256] = 1;
  lit['a'] = 1;
  struct Case {
    const char* name;
    std::vector<uint8_t> stream;
  };
  std::vector<Case> cases;
  {
    Bits b;  // symbol 16 with no previous length
    b.put(1, 1), b.put(2, 2), b.put(0, 5), b.put(0, 5), b.put(15, 4);
    for (int i = 0; i < 19; ++i) b.put(5, 3);
    b.code(16, 5), b.put(0, 2);
    cases.push_back({"repeat first", b.done()});
  }
  {
    Bits b;  // 18 repeating 138 zeros where only 258 - 200 remain
    b.put(1, 1), b.put(2, 2), b.put(0, 5), b.put(0, 5), b.put(15, 4);
    for (int i = 0; i < 19; ++i) b.put(5, 3);
    b.code(18, 5), b.put(127, 7);
    b.code(18, 5), b.put(51, 7);  // 62 zeros: 200 so far
    b.code(18, 5), b.put(127, 7);
    cases.push_back({"repeat past count", b.done()});
  }
  for (uint32_t hlit : {30u, 31u}) {
    Bits b;
    b.put(1, 1), b.put(2, 2), b.put(hlit, 5), b.put(0, 5), b.put(15, 4);
    cases.push_back({"hlit", b.done()});
  }
  for (uint32_t hdist : {30u, 31u}) {
    Bits b;
    b.put(1, 1), b.put(2, 2), b.put(0, 5), b.put(hdist, 5), b.put(15, 4);
    cases.push_back({"hdist", b.done()});
  }
  {
    Bits b;  // over-subscribed literal code: three codes of length 1
    std::vector<int> over(257, 0);
    over[0] = over[1] = over[256] = 1;
    quorin_test::dynamic_header(b, true, over, {1});
    cases.push_back({"over-subscribed", b.done()});
  }
  {
    Bits b;  // no end-of-block code
    std::vector<int> noend(257, 0);
    noend['a'] = 1;
    quorin_test::dynamic_header(b, true, noend, {1});
    cases.push_back({"no end code", b.done()});
  }
  {
    Bits b;  // code-length code over-subscribed: 19 codes of length 1
    b.put(1, 1), b.put(2, 2), b.put(0, 5), b.put(0, 5), b.put(15, 4);
    for (int i = 0; i < 19; ++i) b.put(1, 3);
    cases.push_back({"cl over-subscribed", b.done()});
  }
  {
    Bits b;
    b.put(1, 1), b.put(3, 2);  // block type 3
    cases.push_back({"type 3", b.done()});
  }
  {
    cases.push_back({"stored complement", {0x01, 0x05, 0x00, 0xFA, 0xFE, 'a', 'b', 'c', 'd', 'e'}});
    cases.push_back({"stored past input", {0x01, 0x05, 0x00, 0xFA, 0xFF, 'a', 'b'}});
  }
  for (const auto& c : cases) EXPECT_EQ(decode(c.stream).r.status, qd::kFailed) << c.name;
}

TEST(Inflater, StoredEmptyBlockContinuesAndStopsAtBoundaries) {
  // Non-final empty stored block (the flush marker), then a final stored "hi".
  std::vector<uint8_t> s = {0x00, 0x00, 0x00, 0xFF, 0xFF, 0x01, 0x02, 0x00, 0xFD, 0xFF, 'h', 'i'};
  auto d = decode(s);
  EXPECT_EQ(d.r.status, qd::kFinished);
  EXPECT_EQ(d.r.bit, 8 * s.size());
  EXPECT_EQ(std::string(d.out.begin(), d.out.end()), "hi");
  auto at_once = decode(s, 0, 0);
  EXPECT_EQ(at_once.r.status, qd::kStopped);
  EXPECT_EQ(at_once.r.bit, 0u);
  EXPECT_TRUE(at_once.out.empty());
  auto first = decode(s, 0, 1);
  EXPECT_EQ(first.r.status, qd::kStopped);
  EXPECT_EQ(first.r.bit, 40u);
  auto second = decode(s, 40);
  EXPECT_EQ(second.r.status, qd::kFinished);
}

TEST(Inflater, TruncatedInputFails) {
  // Inside a fixed block the missing zeros read as end of block, past the input.
  Bits b;
  b.put(1, 1);
  b.put(1, 2);
  for (char c : std::string("hello")) fixed_lit(b, c);
  auto s = b.done();
  EXPECT_EQ(decode(s).r.status, qd::kFailed);
  // A code where all-zero bits are a literal: the zeros past the end must not decode
  // for ever.
  std::vector<int> lit(257, 0);
  lit[0] = 1;
  lit[256] = 1;
  Bits z;
  quorin_test::dynamic_header(z, true, lit, {1});
  z.code(0, 1);
  auto t = decode(z.done());
  EXPECT_EQ(t.r.status, qd::kFailed);
  EXPECT_LT(t.out.size(), 100u);
}

TEST(Inflater, HuffTableLayout) {
  // Lengths 1, 2, 3, 3 with root 2: codes 0, 10, 110, 111 (reversed in the table).
  const uint8_t len[4] = {1, 2, 3, 3};
  qd::HuffTable t;
  ASSERT_TRUE(qd::huff_table(len, 4, 2, false, t));
  ASSERT_EQ(t.entries.size(), 4u + 2u);
  EXPECT_EQ(t.entries[0] & 0xFFFF, 1u);              // literal 0, 1 bit
  EXPECT_EQ(t.entries[2] & 0xFFFF, 1u);
  EXPECT_EQ(t.entries[1] >> 16, 1u);                 // literal 1 at reversed "01"
  EXPECT_EQ((t.entries[3] >> 4) & 15, qd::kKindLink);
  EXPECT_EQ(t.entries[3] >> 16, 4u);                 // sub-table at offset 4, width 1
  EXPECT_EQ((t.entries[3] >> 8) & 0xFF, 1u);
  EXPECT_EQ(t.entries[4] >> 16, 2u);
  EXPECT_EQ(t.entries[5] >> 16, 3u);
  const uint8_t over[3] = {1, 1, 1};
  EXPECT_FALSE(qd::huff_table(over, 3, 2, false, t));
}
