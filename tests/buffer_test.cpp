// Byte blocks and the decoder's output window: growth rules and refusals.
#include "quorin/buffer.hpp"

#include <gtest/gtest.h>

using quorin::zlib::Buffer;
using quorin::zlib::detail::Out;

// grow(1) on an empty block takes the 4096 floor; growing to 4097 bytes doubles the capacity to
// 8192. reserve never shrinks, sets the exact capacity asked for when it is larger, and leaves
// size alone.
TEST(Buffer, GrowDoublesWithFloorAndReserveIsExact) {
  Buffer b;
  b.grow(1);
  EXPECT_EQ(b.capacity, 4096u);
  b.grow(4095);
  b.grow(1);
  EXPECT_EQ(b.capacity, 8192u);
  EXPECT_EQ(b.size, 4097u);
  b.reserve(100);
  EXPECT_EQ(b.capacity, 8192u);
  b.reserve(10000);
  EXPECT_EQ(b.capacity, 10000u);
  EXPECT_EQ(b.size, 4097u);
}

TEST(Out, FixedFullRefusesAndGrowingAllocatesFloor) {
  uint8_t bytes[4] = {0};
  Out fixed;
  fixed.buf = bytes;
  fixed.cap = 4;
  fixed.len = 4;
  // With no owner and len equal to cap, room refuses and leaves buf and cap untouched.
  EXPECT_FALSE(fixed.room(1));
  EXPECT_EQ(fixed.buf, bytes);
  EXPECT_EQ(fixed.cap, 4u);

  Buffer owner;
  Out grow;
  grow.owner = &owner;
  EXPECT_TRUE(grow.room(1));
  // An owned window that is still empty takes a 65536-byte floor on its first request.
  EXPECT_EQ(grow.cap, 65536u);
  EXPECT_EQ(grow.buf, owner.data);
}

TEST(Out, LimitRefusesGrowthBeyondSlack) {
  Buffer owner;
  Out o;
  o.owner = &owner;
  o.limit = 1000;
  // The limit plus 16 MiB of slack is accepted exactly; one byte more is refused, sets capped and
  // allocates nothing.
  EXPECT_TRUE(o.room(1000 + (16u << 20)));
  EXPECT_FALSE(o.capped);
  Out p;
  Buffer owner2;
  p.owner = &owner2;
  p.limit = 1000;
  EXPECT_FALSE(p.room(1001 + (16u << 20)));
  EXPECT_TRUE(p.capped);
  EXPECT_EQ(owner2.data, nullptr);
}

TEST(Out, BoundedWindowNeverReservesPastItsSlack) {
  const uint64_t mib = 1u << 20;
  Buffer owner;
  Out o;
  o.owner = &owner;
  o.limit = mib;
  EXPECT_TRUE(o.room(12 * mib));
  EXPECT_EQ(o.cap, 12 * mib);
  o.len = 12 * mib;
  // Doubling 12 MiB would give 24 MiB, past the 1 MiB limit plus 16 MiB slack, so the capacity
  // stops at 17 MiB.
  EXPECT_TRUE(o.room(1));  // doubling would reserve 24 MiB
  EXPECT_EQ(o.cap, 17 * mib);
  EXPECT_EQ(owner.capacity, 17 * mib);
}
