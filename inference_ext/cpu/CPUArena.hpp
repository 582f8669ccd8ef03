// The CPU backend's planned arena: buffer lifetimes, their placement at offsets in one
// block, and the block itself.
#pragma once

#include <cstdint>
#include <vector>

#include <MNN/Tensor.hpp>

namespace MNN {

// One buffer of a plan: its size and its lifetime [open, close) on the plan's clock.
struct ArenaBlock {
    static constexpr int64_t kOpen = INT64_MAX;  // close of a buffer never released
    int64_t bytes;
    int64_t open;
    int64_t close;
};

// Where the blocks lie: one offset per block, and the bytes they span.
struct ArenaLayout {
    std::vector<int64_t> offsets;
    int64_t size = 0;
};

// Each of a few orders (largest first, earliest first, last to close first) lays the
// blocks out in turn, each at the lowest offset clear of those placed before whose
// lifetimes overlap its own; the smallest layout is kept (the first of equals).
ArenaLayout placeBlocks(const std::vector<ArenaBlock>& blocks);
// The most bytes open at one time: the least any placement needs.
int64_t liveBytes(const std::vector<ArenaBlock>& blocks);

// Plans one arena from the order in which a session takes (open) and gives back
// (close) its buffers, then points every tensor into the arena.
class CPUArena {
public:
    static constexpr int64_t kAlign = 64;
    // `bytes` rounded up to whole kAlign units, one at least.
    static int64_t alignedSize(int64_t bytes) { return ((bytes > 0 ? bytes : 1) + kAlign - 1) / kAlign * kAlign; }

    // Opens a buffer of alignedSize(bytes) for the tensor now; its lifetime lasts
    // until close(id).
    int open(Tensor* tensor, int64_t bytes);
    void close(int id);

    // Places the buffers and maps an arena for them: false (and no arena) when memory
    // runs out. Every tensor then points into the arena.
    bool place();
    // Forgets the plan and unmaps the arena.
    void reset();

    // The bytes the placed plan spans, also when its arena could not be mapped.
    int64_t bytes() const { return mBytes; }
    int64_t liveBound() const { return mLiveBound; }
    // Counts plans, so that a buffer of an old plan does not close one of a new plan.
    uint64_t epoch() const { return mEpoch; }

    CPUArena() = default;
    ~CPUArena() { reset(); }
    CPUArena(const CPUArena&) = delete;
    CPUArena& operator=(const CPUArena&) = delete;

private:
    std::vector<ArenaBlock> mBlocks;
    std::vector<Tensor*> mTensors;
    int64_t mClock = 0;
    uint64_t mEpoch = 0;
    uint8_t* mBase = nullptr;
    int64_t mBytes = 0;
    int64_t mLiveBound = 0;
};

}  // namespace MNN
