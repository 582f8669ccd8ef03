// When planned buffers are taken and given back, and where the arena then places them.
#include <gtest/gtest.h>

#include <vector>

#include "core/BufferPlan.hpp"
#include "cpu/CPUArena.hpp"

namespace {

using MNN::BufferUse;

// The arena's lifetimes of a plan: each take opens a buffer, each give-back closes it,
// command after command.
std::vector<MNN::ArenaBlock> lifetimes(const MNN::BufferSteps& steps, const std::vector<int64_t>& bytes) {
    std::vector<MNN::ArenaBlock> blocks;
    std::vector<int> blockOf(bytes.size(), -1);
    int64_t clock = 0;
    for (size_t i = 0; i < steps.giveBack.size(); ++i) {
        for (const auto* list : {&steps.takeReads[i], &steps.takeWrites[i]}) {
            for (int b : *list) {
                blockOf[size_t(b)] = int(blocks.size());
                blocks.push_back({bytes[size_t(b)], clock++, MNN::ArenaBlock::kOpen});
            }
        }
        for (int b : steps.giveBack[i]) blocks[size_t(blockOf[size_t(b)])].close = clock++;
    }
    return blocks;
}

TEST(BufferPlan, TakesAtFirstUseGivesBackAfterLastAndPlacesByLifetime) {
    // Buffers: 0 the input (kept), 1 and 2 intermediates, 3 the output (kept), 4 a constant
    // no backend holds. Commands: 1 = f(0, 4); 2 = g(1); 3 = h(2, 1).
    const std::vector<BufferUse> chain = {
        {{0, 4}, {1}, {0, 4, 1}},
        {{1}, {2}, {1, 2}},
        {{2, 1}, {3}, {2, 1, 3}},
    };
    const std::vector<int64_t> bytes = {64, 128, 256, 64, 64};
    const std::vector<bool> unplaced = {false, false, false, false, true};
    const std::vector<bool> kept = {true, false, false, true, false};
    EXPECT_EQ(MNN::bufferLastUses(chain, 5), (std::vector<int>{0, 2, 2, 2, 0}));
    const struct {
        const char* name;
        int first;
        bool takeInputs;
        std::vector<std::vector<int>> takeReads, takeWrites, giveBack;
        std::vector<int64_t> offsets;
        int64_t size;
    } cases[] = {
        {"whole plan", 0, true, {{0}, {}, {}}, {{1}, {2}, {3}}, {{}, {}, {2, 1}}, {384, 256, 0, 448}, 512},
        // Inputs are not taken: buffer 1 is taken where command 1 writes it, 0 never.
        {"outputs only", 0, false, {{}, {}, {}}, {{1}, {2}, {3}}, {{}, {}, {2, 1}}, {256, 0, 384}, 448},
        // From command 1 on: the buffer command 1 reads is taken there and given back
        // with its last reader.
        {"from the second command", 1, true, {{}, {1}, {}}, {{}, {2}, {3}}, {{}, {}, {2, 1}}, {256, 0, 384}, 448},
    };
    for (const auto& c : cases) {
        const MNN::BufferSteps steps = MNN::planBuffers(chain, 5, c.first, c.takeInputs, unplaced, kept);
        EXPECT_EQ(steps.takeReads, c.takeReads) << c.name;
        EXPECT_EQ(steps.takeWrites, c.takeWrites) << c.name;
        EXPECT_EQ(steps.giveBack, c.giveBack) << c.name;
        const MNN::ArenaLayout layout = MNN::placeBlocks(lifetimes(steps, bytes));
        EXPECT_EQ(layout.offsets, c.offsets) << c.name;
        EXPECT_EQ(layout.size, c.size) << c.name;
    }
}

}  // namespace
