// CRC-32 and Adler-32: against the system zlib, combined over splits, threaded.
#include "quorin/checksum.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include "quorin_peer.hpp"

namespace qd = quorin::zlib::detail;

TEST(Checksum, EmptyBuffer) {
  // The second argument picks CRC-32 when true and Adler-32 when false. An empty buffer gives 0
  // and 1, the same starting values the zlib calls below take.
  EXPECT_EQ(qd::checksum(true, nullptr, 0, 8), 0u);
  EXPECT_EQ(qd::checksum(false, nullptr, 0, 8), 1u);
}

TEST(Checksum, MatchesLibzForTailLengthsAndSizes) {
  auto v = quorin_test::noise(70000);
  for (size_t n : {1, 3, 7, 8, 9, 15, 16, 5551, 5552, 5553, 65536, 70000}) {
    EXPECT_EQ(qd::checksum(true, v.data(), n, 1), ::crc32(0, v.data(), n)) << n;
    EXPECT_EQ(qd::checksum(false, v.data(), n, 1), ::adler32(1, v.data(), n)) << n;
  }
  std::vector<uint8_t> ff(100000, 0xFF);  // Adler sums at their largest per byte
  EXPECT_EQ(qd::checksum(false, ff.data(), ff.size(), 1), ::adler32(1, ff.data(), ff.size()));
}

TEST(Checksum, ThreadCountNeverChangesTheResult) {
  // Lengths of one piece, one more byte, and three pieces plus a tail, over thread counts
  // including 0 and more threads than pieces.
  const size_t piece = 4u << 20;
  auto v = quorin_test::noise(3 * piece + 12345);
  for (size_t n : {piece, piece + 1, 3 * piece + 12345}) {
    uint32_t crc = ::crc32(0, v.data(), n), adler = ::adler32(1, v.data(), n);
    for (int t : {0, 1, 2, 3, 16}) {
      EXPECT_EQ(qd::checksum(true, v.data(), n, t), crc) << n << " threads " << t;
      EXPECT_EQ(qd::checksum(false, v.data(), n, t), adler) << n << " threads " << t;
    }
  }
}

TEST(Checksum, CombineEqualsWholeForEverySplit) {
  auto v = quorin_test::noise(3000);
  // Splits at 0 and 3000 leave one part empty, so combining with an empty part must also give the
  // whole.
  for (size_t a : {0, 1, 7, 1000, 2999, 3000}) {
    const uint8_t* p = v.data();
    size_t b = v.size() - a;
    EXPECT_EQ(qd::crc_combine(qd::crc32(p, a), qd::crc32(p + a, b), b), qd::crc32(p, v.size())) << a;
    EXPECT_EQ(qd::adler_combine(qd::adler_update(p, a), qd::adler_update(p + a, b), b),
              qd::adler_update(p, v.size()))
        << a;
  }
  // Long second parts, checked against the system zlib's own combination.
  for (uint64_t len2 : {uint64_t(65521), uint64_t(1) << 32, (uint64_t(1) << 40) + 17}) {
    // The lengths go up to 2^40 + 17, far beyond any buffer here, so only the combination itself
    // is compared with zlib's 64-bit combine.
    EXPECT_EQ(qd::crc_combine(0x12345678u, 0x9abcdef0u, len2), ::crc32_combine64(0x12345678u, 0x9abcdef0u, len2));
    EXPECT_EQ(qd::adler_combine(0x12345678u, 0x0abcdef0u, len2),
              ::adler32_combine64(0x12345678u, 0x0abcdef0u, len2));
  }
}
