// The parallel compressor: exact framing, chunk independence, thread and engine choice.
#include "quorin/compress.hpp"

#include <gtest/gtest.h>

#include "quorin/decode.hpp"
#include "quorin_peer.hpp"

namespace qz = quorin::zlib;
namespace qd = quorin::zlib::detail;
using quorin_test::EnvGuard;

namespace {
// Compresses the whole of `in` from memory (no producer) and returns a copy of the output. A
// failed call is recorded with EXPECT rather than ASSERT, so the test goes on and gets whatever
// bytes the buffer holds.
std::vector<uint8_t> run(const std::vector<uint8_t>& in, qz::Format f, int level, uint64_t chunk, int threads,
                         qz::Engine e = qz::Engine::builtin) {
  qz::Options o;
  o.level = level;
  o.chunk = chunk;
  o.threads = threads;
  o.engine = e;
  qz::Buffer b;
  // A null producer makes the compressor read from the data pointer. ProducerInputAndFailure
  // passes a null data pointer and a producer instead.
  EXPECT_TRUE(qz::compress_mt(in.data(), nullptr, in.size(), b, o, f));
  return std::vector<uint8_t>(b.data, b.data + b.size);
}
}  // namespace

TEST(Compress, EmptyInputStreams) {
  using V = std::vector<uint8_t>;
  // Empty input, with chunk 0 and thread count 0, must still give a complete stream for each
  // format. The expected bytes are compared exactly.
  EXPECT_EQ(run({}, qz::Format::zlib, 6, 0, 0), (V{0x78, 0x9C, 0, 0, 0, 0xFF, 0xFF, 3, 0, 0, 0, 0, 1}));
  EXPECT_EQ(run({}, qz::Format::gzip, 6, 0, 0),
            (V{0x1F, 0x8B, 8, 0, 0, 0, 0, 0, 0, 0xFF, 0, 0, 0, 0xFF, 0xFF, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(run({}, qz::Format::raw, 6, 0, 0), (V{0, 0, 0, 0xFF, 0xFF, 3, 0}));
}

TEST(Compress, LevelsClampAndPickTheZlibHeader) {
  // Each pair is a level and the second zlib header byte it must give. Levels outside 0..9 give
  // the byte of the nearest bound, so -5 matches 0 and 42 matches 9.
  const std::pair<int, uint8_t> cases[] = {{-5, 0x01}, {0, 0x01}, {1, 0x01}, {2, 0x5E}, {5, 0x5E},
                                           {6, 0x9C},  {7, 0xDA}, {9, 0xDA}, {42, 0xDA}};
  auto in = quorin_test::sample(1000);
  for (const auto& c : cases) {
    // Chunk 0 selects the default chunk size and one thread is used, so only the level changes
    // between cases.
    auto z = run(in, qz::Format::zlib, c.first, 0, 1);
    EXPECT_EQ(z[0], 0x78);
    EXPECT_EQ(z[1], c.second) << c.first;
  }
  // Levels below 0 write stored blocks only.
  EXPECT_EQ(run(in, qz::Format::raw, -1, 0, 1), run(in, qz::Format::raw, 0, 0, 1));
}

// Chunks are independent: the stream is the chunks compressed alone, each closed by the
// 00 00 FF FF marker, and the same for every thread count.
TEST(Compress, ChunksAreIndependentAndThreadCountFree) {
  auto in = quorin_test::sample(10000);
  const uint64_t chunk = 3000;
  std::vector<uint8_t> want;
  // With 10000 bytes and 3000-byte chunks the loop makes four chunks, at 0, 3000, 6000 and 9000;
  // the last holds 1000 bytes.
  for (uint64_t off = 0; off < in.size(); off += chunk) {
    std::vector<uint8_t> part(in.begin() + off, in.begin() + std::min<uint64_t>(in.size(), off + chunk));
    auto z = run(part, qz::Format::raw, 6, chunk, 1);
    ASSERT_EQ(std::vector<uint8_t>(z.end() - 6, z.end()), (std::vector<uint8_t>{0, 0, 0xFF, 0xFF, 3, 0}));
    // The last two bytes of each chunk's own stream are dropped, which keeps its flush marker. The
    // closing pair is then added once after all chunks.
    want.insert(want.end(), z.begin(), z.end() - 2);
  }
  want.push_back(3), want.push_back(0);
  // Thread count 0 is included and must give the same bytes as explicit counts.
  for (int t : {1, 2, 4, 0}) EXPECT_EQ(run(in, qz::Format::raw, 6, chunk, t), want) << t;
  for (qz::Format f : {qz::Format::zlib, qz::Format::gzip}) {
    auto z = run(in, f, 6, chunk, 3);
    std::vector<uint8_t> back;
    ASSERT_TRUE(quorin_test::peer_inflate(z, int(f), back));
    EXPECT_EQ(back, in);
  }
  // Chunk 0 means 4 MiB.
  auto big = quorin_test::sample((4u << 20) + 1);
  // One byte over 4 MiB forces a second, one-byte chunk, so the default chunk size is really
  // exercised against the explicit 4 MiB.
  EXPECT_EQ(run(big, qz::Format::raw, 1, 0, 2), run(big, qz::Format::raw, 1, 4u << 20, 2));
}

TEST(Compress, SystemZlibChunksAreIndependentToo) {
  // The variable is unset here, which lets the system_zlib request stand (see EngineChoice).
  EnvGuard g("QUOR_NO_LIBZ", nullptr);
  auto in = quorin_test::sample(100000);
  // 100000 bytes in 30000-byte chunks make four chunks, so four threads can each take one.
  auto one = run(in, qz::Format::gzip, 6, 30000, 1, qz::Engine::system_zlib);
  EXPECT_EQ(run(in, qz::Format::gzip, 6, 30000, 4, qz::Engine::system_zlib), one);
  std::vector<uint8_t> back;
  ASSERT_TRUE(quorin_test::peer_inflate(one, 1, back));
  EXPECT_EQ(back, in);
}

TEST(Compress, ProducerInputAndFailure) {
  auto in = quorin_test::sample(10000);
  qz::Options o;
  o.level = 6;
  o.chunk = 3000;
  o.threads = 3;
  o.engine = qz::Engine::builtin;
  // The producer copies `len` input bytes starting at `off` into the compressor's `dst`.
  qz::Producer from_vector = [&](uint64_t off, uint64_t len, uint8_t* dst) { std::memcpy(dst, &in[off], len); };
  qz::Buffer b;
  ASSERT_TRUE(qz::compress_mt(nullptr, &from_vector, in.size(), b, o, qz::Format::gzip));
  EXPECT_EQ(std::vector<uint8_t>(b.data, b.data + b.size), run(in, qz::Format::gzip, 6, 3000, 1));
  // A failing chunk leaves the output as it was.
  qz::Producer failing = [&](uint64_t off, uint64_t len, uint8_t* dst) {
    // Offset 6000 is the third 3000-byte chunk, so the failure happens after earlier chunks may
    // already be done.
    if (off == 6000) throw std::runtime_error("read error");
    std::memcpy(dst, &in[off], len);
  };
  qz::Buffer c;
  // The buffer starts with content so the test can show that a failed call neither truncates nor
  // appends.
  c.append("keep", 4);
  EXPECT_FALSE(qz::compress_mt(nullptr, &failing, in.size(), c, o, qz::Format::gzip));
  EXPECT_EQ(std::string(c.data, c.data + c.size), "keep");
}

TEST(EngineChoice, NoLibzVariable) {
  // Only an unset variable, an empty value or exactly "0" keeps system zlib. "00" and any other
  // value select the builtin engine.
  const std::pair<const char*, qz::Engine> cases[] = {{nullptr, qz::Engine::system_zlib},
                                                      {"", qz::Engine::system_zlib},
                                                      {"0", qz::Engine::system_zlib},
                                                      {"00", qz::Engine::builtin},
                                                      {"no", qz::Engine::builtin},
                                                      {"1", qz::Engine::builtin}};
  for (const auto& c : cases) {
    EnvGuard g("QUOR_NO_LIBZ", c.first);
    EXPECT_EQ(qd::resolve_engine(qz::Engine::automatic), c.second) << (c.first ? c.first : "unset");
    EXPECT_EQ(qd::resolve_engine(qz::Engine::system_zlib), c.second);
    // An explicit builtin request ignores the variable.
    EXPECT_EQ(qd::resolve_engine(qz::Engine::builtin), qz::Engine::builtin);
  }
}
