// The front end: round trips with the system zlib both ways, sizes, errors, settings.
#include "quorin/deflux.hpp"

#include <sched.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "quorin_bits.hpp"
#include "quorin_peer.hpp"
#include "test_support.hpp"

using quorin::zlib::Format;
using quorin_test::EnvGuard;

namespace {
const Format kFormats[] = {Format::zlib, Format::gzip, Format::raw};

std::string error_of(const std::vector<uint8_t>& in, uint64_t expected, Format f, const char* what) {
  try {
    deflux::detail::inflate(in.data(), in.size(), expected, f, what);
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "";
}
}  // namespace

// Both engines, every level, sizes around the one-chunk and parallel thresholds.
TEST(Deflux, RoundTripsWithSystemZlib) {
  const size_t mib4 = 4u << 20;
  auto data = quorin_test::sample(mib4 + 1);
  for (const char* no_libz : {"1", "0"}) {
    EnvGuard eng("QUOR_NO_LIBZ", no_libz);
    for (int level = 0; level <= 9; ++level) {
      for (size_t n : {size_t(0), size_t(1), size_t(1000), mib4, mib4 + 1}) {
        if (n >= mib4 && level != 0 && level != 6) continue;
        std::vector<uint8_t> in(data.begin(), data.begin() + n);
        for (Format f : kFormats) {
          SCOPED_TRACE(testing::Message() << "no_libz " << no_libz << " level " << level << " n " << n << " format "
                                          << int(f));
          auto z = deflux::detail::deflate(in.data(), n, f, level);
          std::vector<uint8_t> peer;
          ASSERT_TRUE(quorin_test::peer_inflate(z, int(f), peer));
          ASSERT_EQ(peer, in);
          ASSERT_EQ(deflux::detail::inflate(z.data(), z.size(), 0, f, "x"), in);
          if (n) {
            ASSERT_EQ(deflux::detail::inflate(z.data(), z.size(), n, f, "x"), in);
          }
          auto theirs = quorin_test::peer_compress(in, int(f), level == 0 ? 1 : level);
          ASSERT_EQ(deflux::detail::inflate(theirs.data(), theirs.size(), 0, f, "x"), in);
        }
      }
    }
  }
}

TEST(Deflux, IncompressibleAndRepetitiveData) {
  for (const auto& in : {quorin_test::noise(300000), std::vector<uint8_t>(300000, 'a')}) {
    for (const char* no_libz : {"1", "0"}) {
      EnvGuard eng("QUOR_NO_LIBZ", no_libz);
      auto z = deflux::detail::deflate(in.data(), in.size(), Format::gzip, 6);
      EXPECT_LT(z.size(), in.size() + in.size() / 100 + 64);
      EXPECT_EQ(deflux::detail::inflate(z.data(), z.size(), in.size(), Format::gzip, "gzip"), in);
    }
  }
}

TEST(Deflux, SizeMismatchNamesTheExpectedSize) {
  auto in = quorin_test::sample(5000);
  auto z = deflux::detail::deflate(in.data(), in.size(), Format::zlib, 6);
  for (uint64_t want : {uint64_t(4999), uint64_t(5001)})
    EXPECT_EQ(error_of(z, want, Format::zlib, "zlib"),
              "zlib decode failed (corrupt, or not " + std::to_string(want) + " bytes)");
  z[z.size() / 2] ^= 0x55;
  EXPECT_EQ(error_of(z, 0, Format::zlib, "zlib"), "zlib decode failed (corrupt stream)");
}

// A declared size far beyond what the input can yield fails before allocating it.
TEST(Deflux, HugeExpectedSizeFailsAtOnce) {
  std::vector<uint8_t> z = {0x78, 0x9c, 0x03, 0x00, 0x00, 0x00, 0x00, 0x01};
  EXPECT_EQ(error_of(z, uint64_t(1) << 50, Format::zlib, "zlib"),
            "zlib decode failed (corrupt, or not 1125899906842624 bytes)");
}

// Growing output stops at the ceiling with its own message; at the ceiling nothing changes.
TEST(Deflux, OutputCeiling) {
  std::vector<uint8_t> in(3u << 20, 0);
  auto z = deflux::detail::deflate(in.data(), in.size(), Format::gzip, 9);
  struct Restore {
    uint64_t old = deflux::output_ceiling();
    ~Restore() { deflux::set_output_ceiling(old); }
  } restore;
  for (const char* no_libz : {"1", "0"}) {
    EnvGuard eng("QUOR_NO_LIBZ", no_libz);
    deflux::set_output_ceiling(in.size());
    EXPECT_EQ(deflux::detail::inflate(z.data(), z.size(), 0, Format::gzip, "gzip").size(), in.size());
    deflux::set_output_ceiling(in.size() - 1);
    EXPECT_EQ(error_of(z, 0, Format::gzip, "gzip"),
              "gzip decode failed (output exceeds " + std::to_string(in.size() - 1) + " bytes)");
    deflux::set_output_ceiling(1000);
    EXPECT_EQ(error_of(z, 0, Format::gzip, "gzip"), "gzip decode failed (output exceeds 1000 bytes)");
  }
}

TEST(Deflux, EnvironmentSettings) {
  const std::pair<const char*, int> threads[] = {
      {nullptr, 0}, {"", 0}, {"1", 1}, {"8", 8}, {"-3", 0}, {"abc", 0}, {"99999999999", 1024}, {"4294967297", 1024}};
  for (const auto& c : threads) {
    EnvGuard g("DEFLUX_THREADS", c.first);
    EXPECT_EQ(deflux::env_threads(), c.second) << (c.first ? c.first : "unset");
  }
  const std::pair<const char*, int> levels[] = {{nullptr, 6}, {"", 6}, {"abc", 0}, {"9", 9}, {"12", 12}};
  for (const auto& c : levels) {
    EnvGuard g("DEFLUX_LEVEL", c.first);
    EXPECT_EQ(deflux::env_level(6), c.second) << (c.first ? c.first : "unset");
  }
  // A level from the environment is clamped by the compressor: 12 writes level 9's header.
  EnvGuard g("DEFLUX_LEVEL", "12");
  auto z = deflux::detail::deflate(nullptr, 0, Format::zlib, 6);
  EXPECT_EQ(z[1], 0xDA);
}

// "All hardware threads" are those of the CPUs this process may run on: on a thread
// whose affinity mask holds one CPU, one, and compressions take that many.
TEST(Deflux, HardwareThreadsAreTheCpusOfTheAffinityMask) {
  EnvGuard g("DEFLUX_THREADS", nullptr);
  cpu_set_t all;
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  EXPECT_EQ(deflux::hardware_threads(), CPU_COUNT(&all));
  int first = 0;
  while (!CPU_ISSET(first, &all)) ++first;
  int one = 0, compressing = 0;
  std::thread([&] {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(first, &set);
    if (sched_setaffinity(0, sizeof set, &set) != 0) return;
    one = deflux::hardware_threads();
    compressing = deflux::compression_threads();
  }).join();
  EXPECT_EQ(one, 1);
  EXPECT_EQ(compressing, 1);
}

namespace {
// One gzip member, two members, and one member with trailing bytes (which make its size
// field wrong), each with the bytes it decodes to.
std::vector<std::pair<std::vector<uint8_t>, std::vector<uint8_t>>> member_layouts() {
  auto a = quorin_test::sample(70000, 3), b = quorin_test::sample(5000, 4);
  auto za = deflux::detail::deflate(a.data(), a.size(), Format::gzip, 6);
  auto zb = deflux::detail::deflate(b.data(), b.size(), Format::gzip, 6);
  auto ab = a;
  ab.insert(ab.end(), b.begin(), b.end());
  auto two = za;
  two.insert(two.end(), zb.begin(), zb.end());
  auto trailing = za;
  trailing.insert(trailing.end(), {1, 2, 3, 4, 5, 6, 7});
  return {{za, a}, {two, ab}, {trailing, a}};
}
}  // namespace

// The stated gzip size is only a hint: several members, trailing bytes and a wrong
// size field all decode as the stream says.
TEST(Deflux, GzipSizeFieldIsOnlyAHint) {
  const auto layouts = member_layouts();
  for (const auto& [z, want] : layouts) {
    EXPECT_EQ(deflux::detail::inflate(z.data(), z.size(), 0, Format::gzip, "gzip"), want) << want.size();
  }
  auto wrong = layouts[0].first;
  wrong[wrong.size() - 4] ^= 1;
  EXPECT_EQ(error_of(wrong, 0, Format::gzip, "gzip"), "gzip decode failed (corrupt stream)");
}

// A bounded decode hands over its own block: an exact ceiling passes and one byte less
// fails naming the ceiling, for every member layout. A prefix decode gives the first bytes.
TEST(Deflux, BoundedAndPrefixDecodes) {
  const auto cases = member_layouts();
  for (const char* no_libz : {"1", "0"}) {
    EnvGuard eng("QUOR_NO_LIBZ", no_libz);
    for (const auto& [z, want] : cases) {
      const quorin::zlib::Buffer whole =
          deflux::detail::inflate_bounded(z.data(), z.size(), want.size(), Format::gzip, "gzip");
      ASSERT_EQ(std::vector<uint8_t>(whole.data, whole.data + whole.size), want) << want.size();
      try {
        deflux::detail::inflate_bounded(z.data(), z.size(), want.size() - 1, Format::gzip, "gzip");
        ADD_FAILURE() << want.size();
      } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "gzip decode failed (output exceeds " + std::to_string(want.size() - 1) + " bytes)");
      }
      // A prefix stops short of its room by less than one match.
      std::vector<uint8_t> head(want.size() + 100);
      const uint64_t got = deflux::detail::inflate_prefix(z.data(), z.size(), head.data(), 400, Format::gzip);
      EXPECT_GE(got, 400u - 258u);
      EXPECT_LE(got, 400u);
      EXPECT_TRUE(std::equal(head.begin(), head.begin() + got, want.begin()));
      EXPECT_EQ(deflux::detail::inflate_prefix(z.data(), z.size(), head.data(), head.size(), Format::gzip), want.size());
    }
  }
}

// A declared decode gives the declared bytes and says whether more follow, for every
// member layout and both engines: a shorter declaration stops early, an exact or longer
// one decodes the whole stream and checks it.
TEST(Deflux, DeclaredDecodes) {
  const auto cases = member_layouts();
  for (const char* no_libz : {"1", "0"}) {
    EnvGuard eng("QUOR_NO_LIBZ", no_libz);
    for (const auto& [z, want] : cases) {
      for (uint64_t declared : {uint64_t{1000}, uint64_t{want.size() - 1}, uint64_t{want.size()},
                                uint64_t{want.size() + 1}}) {
        bool more = false;
        uint64_t first = 1;
        const quorin::zlib::Buffer b =
            deflux::detail::inflate_declared(z.data(), z.size(), declared, 0, Format::gzip, "gzip", more, first);
        EXPECT_EQ(first, 0u);
        const uint64_t got = std::min<uint64_t>(declared, want.size());
        ASSERT_GE(b.size, got) << want.size() << " " << declared;
        EXPECT_TRUE(std::equal(b.data, b.data + got, want.begin())) << want.size() << " " << declared;
        EXPECT_EQ(more, declared < want.size()) << want.size() << " " << declared;
      }
    }
  }
  auto bad = cases[0].first;
  bad[bad.size() - 8] ^= 1;  // the CRC-32 of a stream that ends where it is declared to
  bool more = false;
  uint64_t first = 0;
  EXPECT_THROW(deflux::detail::inflate_declared(bad.data(), bad.size(), cases[0].second.size(), 0, Format::gzip,
                                                "gzip", more, first),
               std::runtime_error);
}

namespace {
// Collects what a streamed decode hands on; with `full` set it refuses, as a full disk does.
struct Collect final : quorin::zlib::detail::Sink {
  std::vector<uint8_t> got;
  bool full = false;
  void take(const uint8_t* p, uint64_t n) override {
    if (full) throw std::runtime_error("no space left");
    got.insert(got.end(), p, p + n);
  }
};

// The message a streamed gzip decode into `sink` fails with ("" when it succeeds).
std::string streamed_error(const std::vector<uint8_t>& z, Collect& sink, uint64_t ceiling) {
  try {
    deflux::detail::inflate_to(z.data(), z.size(), sink, ceiling, Format::gzip, "gzip");
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "";
}
}  // namespace

// A streamed decode hands on the stream's bytes, for every member layout and both engines;
// past its ceiling it stops, having handed on no more than the ceiling, and names it; a
// corrupt stream and the sink's own failure are reported as they are.
TEST(Deflux, StreamedDecodes) {
  auto cases = member_layouts();
  const auto big = quorin_test::sample(3u << 20, 9);
  cases.push_back({deflux::detail::deflate(big.data(), big.size(), Format::gzip, 6), big});
  for (const char* no_libz : {"1", "0"}) {
    EnvGuard eng("QUOR_NO_LIBZ", no_libz);
    for (const auto& [z, want] : cases) {
      SCOPED_TRACE(testing::Message() << "no_libz " << no_libz << " size " << want.size());
      Collect all;
      EXPECT_EQ(deflux::detail::inflate_to(z.data(), z.size(), all, want.size(), Format::gzip, "gzip"), want.size());
      EXPECT_TRUE(all.got == want);
      Collect short_of;
      EXPECT_EQ(streamed_error(z, short_of, want.size() - 1),
                "gzip decode failed (output exceeds " + std::to_string(want.size() - 1) + " bytes)");
      EXPECT_LT(short_of.got.size(), want.size());
      auto bad = z;
      bad[bad.size() - 8] ^= 1;
      Collect sink;
      EXPECT_EQ(streamed_error(bad, sink, want.size()), "gzip decode failed (corrupt stream)");
    }
  }
  Collect full;
  full.full = true;
  EXPECT_EQ(streamed_error(cases.back().first, full, ~uint64_t(0)), "no space left");
}

// A declared decode drops a long run of unneeded bytes before `skip` as it decodes them:
// its block starts at most one window before `skip` and holds the bytes from there on.
TEST(Deflux, DeclaredDecodeDropsWhatPrecedesSkip) {
  const auto data = quorin_test::sample(6u << 20, 11);
  const auto z = deflux::detail::deflate(data.data(), data.size(), Format::gzip, 6);
  const uint64_t skip = 5u << 20;
  for (const char* no_libz : {"1", "0"}) {
    EnvGuard eng("QUOR_NO_LIBZ", no_libz);
    for (uint64_t declared : {uint64_t{skip + 1000}, uint64_t{data.size()}}) {
      bool more = true;
      uint64_t first = 0;
      const quorin::zlib::Buffer b =
          deflux::detail::inflate_declared(z.data(), z.size(), declared, skip, Format::gzip, "gzip", more, first);
      EXPECT_LE(first, skip);
      EXPECT_GT(first + quorin::zlib::detail::kStreamWindow, skip);
      ASSERT_GE(first + b.size, declared);
      EXPECT_TRUE(std::equal(b.data, b.data + (declared - first), data.begin() + first));
      EXPECT_EQ(more, declared < data.size());
    }
  }
}

namespace {
bool have_tool(const char* name) { return std::system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0; }

std::vector<uint8_t> pipe_through(const std::string& cmd, const std::vector<uint8_t>& in) {
  const test_support::TempDir scratch("quorin_pipe");
  const std::string path = (scratch / "in").string();
  FILE* f = std::fopen(path.c_str(), "wb");
  std::fwrite(in.data(), 1, in.size(), f);
  std::fclose(f);
  FILE* p = popen((cmd + " < " + path).c_str(), "r");
  std::vector<uint8_t> out;
  uint8_t buf[65536];
  size_t k;
  while ((k = std::fread(buf, 1, sizeof buf, p)) > 0) out.insert(out.end(), buf, buf + k);
  pclose(p);
  return out;
}
}  // namespace

// gzip and pigz read our streams, and we read theirs (pigz's split at its flush markers).
TEST(Deflux, InteroperatesWithGzipAndPigz) {
  if (!have_tool("gzip") || !have_tool("pigz")) GTEST_SKIP() << "gzip or pigz missing";
  auto in = quorin_test::sample(9u << 20, 5);
  EnvGuard threads("DEFLUX_THREADS", "8");
  for (const char* no_libz : {"1", "0"}) {
    EnvGuard eng("QUOR_NO_LIBZ", no_libz);
    auto ours = deflux::detail::deflate(in.data(), in.size(), Format::gzip, 1);
    EXPECT_TRUE(pipe_through("gzip -dc", ours) == in);
    for (const char* cmd : {"gzip -1 -c", "pigz -1 -p 4 -b 256 -c", "pigz -1 -i -p 4 -b 256 -c"}) {
      auto theirs = pipe_through(cmd, in);
      EXPECT_TRUE(deflux::detail::inflate(theirs.data(), theirs.size(), 0, Format::gzip, "gzip") == in) << cmd;
      EnvGuard one("DEFLUX_THREADS", "1");
      EXPECT_TRUE(deflux::detail::inflate(theirs.data(), theirs.size(), in.size(), Format::gzip, "gzip") == in)
          << cmd;
    }
  }
}

// Every kind of corrupt stream ends in the front end's one message, for each framing.
TEST(Deflux, CorruptStreamsReportTheStreamKind) {
  auto in = quorin_test::sample(20000);
  auto gz = deflux::detail::deflate(in.data(), in.size(), Format::gzip, 6);
  quorin_test::Bits tables;  // dynamic header with HLIT 30
  tables.put(1, 1), tables.put(2, 2), tables.put(30, 5), tables.put(0, 5), tables.put(0, 4);
  quorin_test::Bits far;  // fixed block: literal 'a', then a match at distance 2
  far.put(1, 1), far.put(1, 2), far.code(0x30 + 'a', 8), far.code(1, 7), far.code(1, 5), far.code(0, 7);
  struct Case {
    const char* name;
    std::vector<uint8_t> stream;
    Format format;
  };
  std::vector<Case> cases = {
      {"bad header", gz, Format::gzip},
      {"bad crc", gz, Format::gzip},
      {"bad size", gz, Format::gzip},
      {"truncated", std::vector<uint8_t>(gz.begin(), gz.begin() + gz.size() / 2), Format::gzip},
      {"bad tables", tables.done(), Format::raw},
      {"too far back", far.done(), Format::raw},
  };
  cases[0].stream[1] = 0x8c;
  cases[1].stream[gz.size() - 8] ^= 0x40;
  cases[2].stream[gz.size() - 1] ^= 0x01;
  for (const auto& c : cases) {
    const char* what = c.format == Format::gzip ? "gzip" : "raw";
    EXPECT_EQ(error_of(c.stream, 0, c.format, what), std::string(what) + " decode failed (corrupt stream)") << c.name;
  }
}
