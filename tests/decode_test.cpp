// Framing and the parallel decoder: members, trailers, headers, split streams.
#include "quorin/decode.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "quorin/compress.hpp"
#include "quorin_bits.hpp"
#include "quorin_peer.hpp"

namespace qz = quorin::zlib;
namespace qd = quorin::zlib::detail;
using quorin_test::EnvGuard;

namespace {

struct Result {
  bool ok;
  std::vector<uint8_t> out;
  uint64_t consumed = 0;
  std::string name;
};

Result framed(const std::vector<uint8_t>& in, qz::Format f, int threads = 1, bool lenient = false,
              qz::Engine engine = qz::Engine::automatic) {
  qz::Buffer b;
  qd::Out o;
  o.owner = &b;
  Result r;
  r.ok = qd::inflate_framed(in.data(), in.size(), o, f, threads, engine, lenient, &r.consumed, &r.name);
  r.out.assign(b.data, b.data + b.size);
  return r;
}

struct Body {
  bool ok;
  std::vector<uint8_t> out;
  uint64_t end_bit = 0;
};

Body body(const std::vector<uint8_t>& in, int threads, qz::Engine engine) {
  qz::Buffer b;
  qd::Out o;
  o.owner = &b;
  Body r;
  r.ok = qd::inflate_body(in.data(), in.size(), o, threads, qd::resolve_engine(engine), r.end_bit);
  r.out.assign(b.data, b.data + b.size);
  return r;
}

Body split_at(const std::vector<uint8_t>& in, const std::vector<uint64_t>& splits) {
  qz::Buffer b;
  qd::Out o;
  o.owner = &b;
  Body r;
  r.ok = qd::decode_segments(in.data(), in.size(), o, 4, qz::Engine::builtin, 0, splits, r.end_bit);
  r.out.assign(b.data, b.data + b.size);
  return r;
}

std::vector<uint8_t> ours(const std::vector<uint8_t>& in, qz::Format f, uint64_t chunk = 0, int level = 6) {
  qz::Options o;
  o.level = level;
  o.chunk = chunk;
  o.threads = 0;
  o.engine = qz::Engine::builtin;
  qz::Buffer b;
  EXPECT_TRUE(qz::compress_mt(in.data(), nullptr, in.size(), b, o, f));
  return std::vector<uint8_t>(b.data, b.data + b.size);
}

std::vector<uint8_t> cat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

const qz::Engine kEngines[] = {qz::Engine::builtin, qz::Engine::system_zlib};

}  // namespace

TEST(Gzip, MembersAndTrailingBytes) {
  auto a = quorin_test::sample(3000, 1), b = quorin_test::sample(5000, 2);
  auto za = ours(a, qz::Format::gzip), zb = quorin_test::peer_compress(b, 1, 6);
  // A member with a file name and a header CRC (wrong, and ignored).
  const auto named = cat({0x1f, 0x8b, 8, 0x08 | 0x02, 0, 0, 0, 0, 0, 0xff, 'f', '.', 'n', 'i', 'i', 0, 0xde, 0xad},
                         std::vector<uint8_t>(za.begin() + 10, za.end()));
  auto ab = cat(a, b);
  for (qz::Engine e : kEngines) {
    EnvGuard g("QUOR_NO_LIBZ", e == qz::Engine::builtin ? "1" : "0");
    auto two = framed(cat(named, zb), qz::Format::gzip);
    ASSERT_TRUE(two.ok);
    EXPECT_EQ(two.out, ab);
    EXPECT_EQ(two.name, "f.nii");
    EXPECT_EQ(two.consumed, named.size() + zb.size());
    // Trailing bytes: fewer than 18, or not starting 1f 8b, are ignored.
    EXPECT_TRUE(framed(cat(za, std::vector<uint8_t>(17, 0x1f)), qz::Format::gzip).ok);
    EXPECT_TRUE(framed(cat(za, std::vector<uint8_t>(18, 0x00)), qz::Format::gzip).ok);
    auto bad_member = std::vector<uint8_t>(18, 0);
    bad_member[0] = 0x1f, bad_member[1] = 0x8b;
    EXPECT_FALSE(framed(cat(za, bad_member), qz::Format::gzip).ok);
    // The second member's checksum covers only its own bytes.
    auto zb_bad = zb;
    zb_bad[zb_bad.size() - 8] ^= 1;
    EXPECT_FALSE(framed(cat(za, zb_bad), qz::Format::gzip).ok);
  }
}

TEST(Gzip, CorruptMembersFail) {
  auto a = quorin_test::sample(3000);
  auto z = ours(a, qz::Format::gzip);
  struct Case {
    const char* name;
    size_t at;
    uint8_t x;
  };
  const Case cases[] = {{"magic", 0, 1}, {"method", 2, 1}, {"crc", z.size() - 8, 1}, {"isize", z.size() - 4, 1}};
  for (const auto& c : cases) {
    auto bad = z;
    bad[c.at] ^= c.x;
    EXPECT_FALSE(framed(bad, qz::Format::gzip).ok) << c.name;
  }
  EXPECT_FALSE(framed(std::vector<uint8_t>(z.begin(), z.begin() + 17), qz::Format::gzip).ok);
  EXPECT_FALSE(framed(std::vector<uint8_t>(z.begin(), z.end() - 1), qz::Format::gzip).ok);
}

TEST(Zlib, HeaderChecksAndTrailer) {
  auto a = quorin_test::sample(3000);
  auto z = ours(a, qz::Format::zlib);
  struct Case {
    const char* name;
    uint8_t cmf, flg;
  };
  const Case bad_headers[] = {{"fdict", 0x78, 0xBB}, {"window 2^16", 0x88, 0x1C}, {"fcheck", 0x78, 0x9D},
                              {"method", 0x77, 0x09}};
  for (const auto& c : bad_headers) {
    ASSERT_EQ((c.cmf * 256 + c.flg) % 31 == 0, std::string(c.name) != "fcheck") << c.name;
    auto bad = z;
    bad[0] = c.cmf, bad[1] = c.flg;
    EXPECT_FALSE(framed(bad, qz::Format::zlib).ok) << c.name;
  }
  auto bad_sum = z;
  bad_sum.back() ^= 1;
  EXPECT_FALSE(framed(bad_sum, qz::Format::zlib).ok);
  std::vector<uint8_t> no_trailer(z.begin(), z.end() - 4);
  EXPECT_FALSE(framed(no_trailer, qz::Format::zlib).ok);
  auto lenient = framed(no_trailer, qz::Format::zlib, 1, true);
  EXPECT_TRUE(lenient.ok);
  EXPECT_EQ(lenient.out, a);
}

namespace {

// The probe's rule, read plainly: m = min(L / 2^20, 8 T) windows [k L / m, (k + 1) L / m);
// each window k >= 1 offers the first FF FF inside it that follows 00 00 (searched from
// offset 2 on); its end is kept when non-zero, below L and above the last kept one.
std::vector<uint64_t> probe_rule(const std::vector<uint8_t>& in, int threads) {
  const uint64_t L = in.size();
  const uint64_t m = std::min<uint64_t>(L / (1u << 20), 8u * threads);
  std::vector<uint64_t> splits;
  for (uint64_t k = 1; k < m; ++k) {
    const uint64_t hi = (k + 1) * L / m;
    for (uint64_t i = std::max<uint64_t>(k * L / m, 2); i + 1 < hi; ++i) {
      if (in[i] == 0xFF && in[i + 1] == 0xFF && in[i - 1] == 0 && in[i - 2] == 0) {
        const uint64_t c = i + 2;
        if (c != 0 && c < L && (splits.empty() || c > splits.back())) splits.push_back(c);
        break;
      }
    }
  }
  return splits;
}

// `n` bytes of filler with a flush marker every `every` bytes from `first` on; the filler
// holds stray 00 and FF bytes, so that partial markers come up everywhere.
std::vector<uint8_t> marked(uint64_t n, uint64_t every, uint64_t first) {
  std::vector<uint8_t> in(n);
  uint32_t x = 12345;
  for (auto& v : in) {
    x = x * 1103515245u + 12345u;
    const uint32_t r = (x >> 16) % 8;
    v = r == 0 ? 0x00 : r == 1 ? 0xFF : static_cast<uint8_t>(x >> 24 | 1);
  }
  for (uint64_t at = first; at + 4 <= n; at += every) {
    in[at] = in[at + 1] = 0;
    in[at + 2] = in[at + 3] = 0xFF;
  }
  return in;
}

}  // namespace

// The probe's split list is its rule's, over bodies of 3 to 40 MiB with markers every
// 4 KiB, 64 KiB or 1 MiB, for 1 to 8 threads.
TEST(ParallelDecode, ProbeFollowsItsRule) {
  constexpr uint64_t kKiB = 1ull << 10, kMiB = 1ull << 20;
  for (uint64_t n : {3 * kMiB, 4 * kMiB + 1, 17 * kMiB + 12345, 40 * kMiB}) {
    for (uint64_t every : {4 * kKiB, 64 * kKiB, kMiB}) {
      const std::vector<uint8_t> in = marked(n, every, every / 3 + 7);
      for (int threads = 1; threads <= 8; ++threads) {
        const std::vector<uint64_t> want = probe_rule(in, threads);
        EXPECT_EQ(qd::find_splits(in.data(), in.size(), 0, threads), want)
            << n << " bytes, a marker every " << every << ", " << threads << " threads";
      }
    }
  }
}

// Cases that show the rule at work: windows of 1 MiB, one marker from each but the first.
TEST(ParallelDecode, ProbeWindowsAndMarkers) {
  constexpr uint64_t kKiB = 1ull << 10, kMiB = 1ull << 20;
  struct Case {
    const char* name;
    uint64_t n;
    int threads;
    std::vector<uint64_t> markers;  // offsets of 00 00 FF FF
    std::vector<uint64_t> splits;
  };
  const Case cases[] = {
      {"below two windows", 1900 * kKiB, 8, {1200 * kKiB}, {}},
      {"the first marker of a window only, none from window 0", 8 * kMiB, 1,
       {100, kMiB + 5, kMiB + 1000, kMiB + 2000, 3 * kMiB + 1}, {kMiB + 9, 3 * kMiB + 5}},
      {"windows of 8 x threads", 40 * kMiB, 2, {5 * kMiB, 5 * kMiB + 100}, {5 * kMiB + 4}},
      {"marker across a window's end", 8 * kMiB, 1, {2 * kMiB - 3}, {}},
      // Refused: it ends the input; no later marker of its window takes its place.
      {"marker ending the input", 8 * kMiB, 1, {8 * kMiB - 4}, {}},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> in(c.n, 0x11);
    for (uint64_t m : c.markers) {
      in[m] = in[m + 1] = 0;
      in[m + 2] = in[m + 3] = 0xFF;
    }
    EXPECT_EQ(qd::find_splits(in.data(), in.size(), 0, c.threads), c.splits) << c.name;
    EXPECT_EQ(probe_rule(in, c.threads), c.splits) << c.name;
  }
}

// Large streams decoded with many threads give the bytes and the end position of the
// sequential decode, whatever their markers are.
TEST(ParallelDecode, EqualsSequential) {
  auto data = quorin_test::sample(14u << 20);
  std::vector<std::pair<const char*, std::vector<uint8_t>>> streams;
  streams.push_back({"ours, 1 MiB chunks", ours(data, qz::Format::raw, 1u << 20, 1)});
  streams.push_back({"sync flushes", quorin_test::peer_compress(data, 2, 1, 1 << 20)});
  // Stored data full of false markers.
  std::vector<uint8_t> fake(9u << 20);
  for (size_t i = 0; i < fake.size(); ++i) fake[i] = "\x00\x00\xff\xff\x01\x02\x00\x00\xff\xff"[i % 10];
  streams.push_back({"false markers", quorin_test::peer_compress(fake, 2, 0)});
  for (const auto& s : streams) {
    for (qz::Engine e : kEngines) {
      SCOPED_TRACE(testing::Message() << s.first << " engine " << int(e));
      auto seq = body(s.second, 1, e);
      ASSERT_TRUE(seq.ok);
      auto par = body(s.second, 8, e);
      ASSERT_TRUE(par.ok);
      EXPECT_EQ(par.end_bit, seq.end_bit);
      EXPECT_TRUE(par.out == seq.out);
    }
  }
}

TEST(ParallelDecode, SplitsThatAreNotBlockBoundaries) {
  // A stored block holding a marker-like 00 00 FF FF, then a real empty stored block,
  // then the final block.
  std::vector<uint8_t> s = {0x00, 0x08, 0x00, 0xF7, 0xFF, 'a', 'b', 0, 0, 0xFF, 0xFF, 'c', 'd',  // stored "ab..cd"
                            0x00, 0x00, 0x00, 0xFF, 0xFF,                                        // marker
                            0x01, 0x02, 0x00, 0xFD, 0xFF, 'e', 'f'};                             // final "ef"
  std::vector<uint8_t> want = {'a', 'b', 0, 0, 0xFF, 0xFF, 'c', 'd', 'e', 'f'};
  for (const auto& splits : std::vector<std::vector<uint64_t>>{{11}, {18}, {11, 18}, {3, 11, 18}}) {
    auto r = split_at(s, splits);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.out, want);
    EXPECT_EQ(r.end_bit, 8 * s.size());
  }
}

// Once a kept segment finishes the stream, later segments (decoded from data after it)
// are not appended.
TEST(ParallelDecode, StopsAtTheSegmentThatFinishes) {
  std::vector<uint8_t> s = {0x00, 0x03, 0x00, 0xFC, 0xFF, 'a', 'b', 'c',  // stored "abc"
                            0x00, 0x00, 0x00, 0xFF, 0xFF,                  // marker, ends at byte 13
                            0x01, 0x00, 0x00, 0xFF, 0xFF,                  // final empty stored, ends at 18
                            0x01, 0x02, 0x00, 0xFD, 0xFF, 'x', 'y'};       // another stream after it
  auto r = split_at(s, {13, 18});
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(std::string(r.out.begin(), r.out.end()), "abc");
  EXPECT_EQ(r.end_bit, 8 * 18u);
}

TEST(ParallelDecode, StreamEndingBeforeTheFirstSplit) {
  std::vector<uint8_t> small = ours(quorin_test::sample(1000), qz::Format::raw);
  auto tail = ours(quorin_test::sample(6u << 20), qz::Format::raw, 1u << 20, 1);
  auto r = body(cat(small, tail), 8, qz::Engine::builtin);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.out, quorin_test::sample(1000));
  EXPECT_EQ((r.end_bit + 7) / 8, small.size());
}

// Many small gzip members are each decoded once, and a big member after small ones is
// still split and decoded right.
TEST(ParallelDecode, ManyMembers) {
  std::vector<uint8_t> z, want;
  for (int i = 0; i < 1000; ++i) {
    auto part = quorin_test::sample(2000, static_cast<uint32_t>(i));
    z = cat(z, quorin_test::peer_compress(part, 1, 1));
    want = cat(want, part);
  }
  auto big = quorin_test::sample(12u << 20, 7);
  z = cat(z, ours(big, qz::Format::gzip, 1u << 20, 1));
  want = cat(want, big);
  auto r = framed(z, qz::Format::gzip, 8, false, qz::Engine::builtin);
  ASSERT_TRUE(r.ok);
  EXPECT_TRUE(r.out == want);
}

namespace {
// Collects what a streaming window hands on.
struct Collect final : qd::Sink {
  std::vector<uint8_t> got;
  void take(const uint8_t* p, uint64_t n) override { got.insert(got.end(), p, p + n); }
};
}  // namespace

// A streaming window hands on every byte before its hold in order and keeps the rest,
// without growing past its first size: matches and stored blocks reach back across each
// hand-on, and every member's checksum covers the bytes already handed on.
TEST(StreamingWindow, HandsOnBeforeItsHoldAndKeepsTheRest) {
  const auto a = quorin_test::sample(5u << 20, 3), b = quorin_test::noise(1500000), c = quorin_test::sample(70000, 4);
  const std::vector<uint8_t> want = cat(cat(a, b), c);
  const std::vector<uint8_t> za = quorin_test::peer_compress(a, 1, 9, 1 << 20);
  const struct {
    qz::Format format;
    std::vector<uint8_t> z;
    size_t sum_at;  // a checksum byte that covers bytes handed on
  } streams[] = {
      {qz::Format::gzip,
       cat(cat(cat(za, quorin_test::peer_compress(b, 1, 6)), ours(c, qz::Format::gzip)), {1, 2, 3}), za.size() - 8},
      {qz::Format::zlib, quorin_test::peer_compress(want, 0, 6), 0},
  };
  for (const auto& [format, z, sum_at] : streams) {
    for (qz::Engine e : kEngines) {
      for (uint64_t hold : {qd::kNoLimit, uint64_t{6u << 20}}) {
        SCOPED_TRACE(testing::Message() << "format " << int(format) << " engine " << int(e) << " hold " << hold);
        Collect sink;
        qz::Buffer b;
        b.reserve(qd::kStreamWindow);
        qd::Out o;
        o.buf = b.data;
        o.cap = b.capacity;
        o.owner = &b;
        o.sink = &sink;
        o.hold = hold;
        ASSERT_TRUE(qd::inflate_framed(z.data(), z.size(), o, format, 8, e, false, nullptr, nullptr));
        EXPECT_EQ(o.total(), want.size());
        ASSERT_EQ(sink.got.size(), o.base);
        EXPECT_TRUE(std::equal(sink.got.begin(), sink.got.end(), want.begin()));
        EXPECT_TRUE(std::equal(o.buf, o.buf + o.len, want.begin() + o.base));
        if (hold == qd::kNoLimit) {
          EXPECT_EQ(b.capacity, qd::kStreamWindow);
        } else {
          EXPECT_LE(o.base, hold);
          EXPECT_GT(o.base + qd::kStreamWindow, hold);
        }
        // A wrong checksum of a member whose bytes were handed on is still found.
        auto bad = z;
        bad[sum_at ? sum_at : bad.size() - 1] ^= 1;
        Collect none;
        qd::Out w;
        w.owner = &b;
        w.sink = &none;
        EXPECT_FALSE(qd::inflate_framed(bad.data(), bad.size(), w, format, 8, e, false, nullptr, nullptr));
      }
    }
  }
}

// Speculative segments share one budget bounded by the caller's limit: a stream that
// expands enormously after its markers fails at the limit instead of filling memory.
TEST(ParallelDecode, SpeculativeOutputIsBounded) {
  // A 4.5 MiB stored prefix (noise), a marker, then fixed blocks of matches of 258 at
  // distance 1, each block followed by a marker.
  auto noise = quorin_test::noise(9u << 19);
  std::vector<uint8_t> s;
  for (size_t off = 0; off < noise.size(); off += 65535) {
    size_t k = std::min<size_t>(65535, noise.size() - off);
    s.insert(s.end(), {0, uint8_t(k), uint8_t(k >> 8), uint8_t(~k), uint8_t(~k >> 8)});
    s.insert(s.end(), noise.begin() + off, noise.begin() + off + k);
  }
  for (int blk = 0; blk < 4; ++blk) {
    quorin_test::Bits f;
    f.put(0, 1), f.put(1, 2);
    f.code(0x30 + 'z', 8);
    for (int i = 0; i < 100000; ++i) f.code(0xC5, 8), f.code(0, 5);  // 258 at distance 1
    f.code(0, 7);
    f.put(0, 3);
    auto bytes = f.done();
    bytes.insert(bytes.end(), {0, 0, 0xFF, 0xFF});
    s.insert(s.end(), bytes.begin(), bytes.end());
  }
  s.insert(s.end(), {3, 0});
  qz::Buffer buf;
  qd::Out o;
  o.owner = &buf;
  o.limit = 32u << 20;
  uint64_t end = 0;
  EXPECT_FALSE(qd::inflate_body(s.data(), s.size(), o, 8, qz::Engine::builtin, end));
  // Growth past the limit is refused beyond 16 MiB, so the block never exceeds twice that.
  EXPECT_LE(buf.capacity, 2 * (o.limit + (16u << 20)));
  // Without the limit the same stream decodes, in parallel, to its full size.
  qz::Buffer all;
  qd::Out u;
  u.owner = &all;
  ASSERT_TRUE(qd::inflate_body(s.data(), s.size(), u, 8, qz::Engine::builtin, end));
  EXPECT_EQ(u.len, noise.size() + 4 * (1 + 100000 * 258u));
}
