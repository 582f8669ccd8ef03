// Placement of planned buffers by lifetime, and the arena's address space.
#include "cpu/CPUArena.hpp"

#include <algorithm>
#include <utility>

#include <sys/mman.h>

#include "cpu/HugePageAllocator.hpp"

namespace MNN {

namespace {
// Offsets of the blocks placed in the order `before` gives; returns the size they span.
int64_t layOut(const std::vector<ArenaBlock>& blocks, bool (*before)(const ArenaBlock&, const ArenaBlock&),
               std::vector<int64_t>* offsets) {
    std::vector<size_t> order(blocks.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return before(blocks[a], blocks[b]); });
    offsets->assign(blocks.size(), 0);
    int64_t top = 0;
    std::vector<size_t> placed;
    std::vector<std::pair<int64_t, int64_t>> busy;
    for (size_t i : order) {
        const ArenaBlock& b = blocks[i];
        busy.clear();
        for (size_t j : placed) {
            const ArenaBlock& p = blocks[j];
            if (p.open < b.close && b.open < p.close) busy.emplace_back((*offsets)[j], (*offsets)[j] + p.bytes);
        }
        std::sort(busy.begin(), busy.end());
        int64_t off = 0;
        for (auto& r : busy) {
            if (r.first - off >= b.bytes) break;
            off = std::max(off, r.second);
        }
        (*offsets)[i] = off;
        top = std::max(top, off + b.bytes);
        placed.push_back(i);
    }
    return top;
}

// Address space only, in whole huge pages where the kernel grants them. Pages are
// neither zeroed nor touched here: each gets its memory when an op first writes it, on
// the thread that writes it, so planning costs nothing and a run never holds more than
// the buffers it has used.
uint8_t* mapArena(int64_t bytes) {
    const size_t size = roundToHugePages(static_cast<size_t>(bytes));
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    madvise(p, size, MADV_HUGEPAGE);
    return static_cast<uint8_t*>(p);
}

void unmapArena(uint8_t* p, int64_t bytes) {
    if (p != nullptr) munmap(p, roundToHugePages(static_cast<size_t>(bytes)));
}
}  // namespace

ArenaLayout placeBlocks(const std::vector<ArenaBlock>& blocks) {
    using Before = bool (*)(const ArenaBlock&, const ArenaBlock&);
    const Before orders[] = {
        [](const ArenaBlock& x, const ArenaBlock& y) { return x.bytes != y.bytes ? x.bytes > y.bytes : x.open < y.open; },
        [](const ArenaBlock& x, const ArenaBlock& y) { return x.open < y.open; },
        [](const ArenaBlock& x, const ArenaBlock& y) { return x.close > y.close; },
    };
    ArenaLayout best;
    best.size = -1;
    std::vector<int64_t> offsets;
    for (Before before : orders) {
        const int64_t top = layOut(blocks, before, &offsets);
        if (best.size < 0 || top < best.size) best.size = top, best.offsets.swap(offsets);
    }
    if (best.size < 0) best.size = 0;
    return best;
}

int64_t liveBytes(const std::vector<ArenaBlock>& blocks) {
    std::vector<std::pair<int64_t, int64_t>> events;
    for (const ArenaBlock& b : blocks) {
        events.emplace_back(b.open, b.bytes);
        if (b.close != ArenaBlock::kOpen) events.emplace_back(b.close, -b.bytes);
    }
    std::sort(events.begin(), events.end());
    int64_t live = 0, most = 0;
    for (auto& e : events) {
        live += e.second;
        most = std::max(most, live);
    }
    return most;
}

int CPUArena::open(Tensor* tensor, int64_t bytes) {
    mBlocks.push_back({alignedSize(bytes), mClock++, ArenaBlock::kOpen});
    mTensors.push_back(tensor);
    return static_cast<int>(mBlocks.size()) - 1;
}

void CPUArena::close(int id) { mBlocks[static_cast<size_t>(id)].close = mClock++; }

bool CPUArena::place() {
    unmapArena(mBase, mBytes);
    mBase = nullptr;
    const ArenaLayout layout = placeBlocks(mBlocks);
    mBytes = layout.size;
    mLiveBound = liveBytes(mBlocks);
    if (mBytes > 0) {
        mBase = mapArena(mBytes);
        if (mBase == nullptr) return false;
    }
    for (size_t i = 0; i < mBlocks.size(); ++i) mTensors[i]->buffer().host = mBase + layout.offsets[i];
    return true;
}

void CPUArena::reset() {
    mBlocks.clear();
    mTensors.clear();
    mClock = 0;
    ++mEpoch;
    unmapArena(mBase, mBytes);
    mBase = nullptr;
    mBytes = 0;
    mLiveBound = 0;
}

}  // namespace MNN
