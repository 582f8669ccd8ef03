// Placement of planned buffers: from lifetimes to offsets and the arena's size.
#include <gtest/gtest.h>

#include <vector>

#include "cpu/CPUArena.hpp"

namespace {

using MNN::ArenaBlock;

TEST(CPUArena, PlacesBuffersByLifetime) {
    const int64_t open = ArenaBlock::kOpen;
    const struct {
        const char* name;
        std::vector<ArenaBlock> blocks;
        std::vector<int64_t> offsets;
        int64_t size, live;
    } cases[] = {
        {"nothing", {}, {}, 0, 0},
        {"disjoint lifetimes share one place", {{64, 0, 1}, {128, 2, 3}}, {0, 0}, 128, 128},
        {"overlapping lifetimes lie side by side", {{100, 0, 2}, {50, 1, 3}}, {0, 100}, 150, 150},
        // Largest first: b@0, then c (clear of b) @0, then a above both.
        {"a long lifetime above two short ones", {{10, 0, 4}, {20, 1, 2}, {20, 3, 5}}, {20, 0, 0}, 30, 30},
        {"a buffer never released overlaps all later ones", {{64, 0, open}, {64, 1, 2}, {64, 3, 4}}, {0, 64, 64}, 128,
         128},
        // Largest first puts the 48 bytes at 0 and the later buffers above them (112
        // bytes); placing by opening needs only the live bound.
        {"the smallest of the orders is kept", {{32, 0, 6}, {48, 5, 7}, {32, 1, 3}, {32, 2, 4}}, {0, 32, 32, 64}, 96,
         96},
    };
    for (const auto& c : cases) {
        const MNN::ArenaLayout layout = MNN::placeBlocks(c.blocks);
        EXPECT_EQ(layout.offsets, c.offsets) << c.name;
        EXPECT_EQ(layout.size, c.size) << c.name;
        EXPECT_EQ(MNN::liveBytes(c.blocks), c.live) << c.name;
    }
}

// An arena that cannot be mapped still tells the size it was planned at.
TEST(CPUArena, PlanTooLargeToMapKeepsItsSize) {
    MNN::Tensor a, b;
    MNN::CPUArena arena;
    arena.open(&a, int64_t(1) << 60);
    arena.open(&b, 64);
    EXPECT_FALSE(arena.place());
    EXPECT_EQ(arena.bytes(), (int64_t(1) << 60) + 64);
    arena.reset();
    EXPECT_EQ(arena.bytes(), 0);
}

}  // namespace
