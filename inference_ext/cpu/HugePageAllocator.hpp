// Allocation of large, long-lived host blocks in 2 MiB pages: one fault per huge page instead of 512.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <new>

#include <sys/mman.h>

namespace MNN {

constexpr size_t kHugePageBytes = size_t(2) << 20;
// Bytes from which a block is aligned and rounded to huge pages and marked for them (at most
// half of it wasted; smaller blocks come from malloc, where rounding up would waste more).
constexpr size_t kHugeBlockFrom = kHugePageBytes / 2;

// `bytes` rounded up to whole huge pages.
constexpr size_t roundToHugePages(size_t bytes) { return (bytes + kHugePageBytes - 1) / kHugePageBytes * kHugePageBytes; }

// Rounds `*bytes` up to whole huge pages when it is large and returns a block of that
// size (marked for huge pages), else a malloc block; null when memory runs out.
// Free it with std::free.
inline void* allocHugeOrSmall(size_t* bytes) {
    if (*bytes < kHugeBlockFrom) return std::malloc(*bytes);
    *bytes = roundToHugePages(*bytes);
    void* p = std::aligned_alloc(kHugePageBytes, *bytes);
    if (p != nullptr) madvise(p, *bytes, MADV_HUGEPAGE);
    return p;
}

// A std allocator over allocHugeOrSmall, for large arrays that live as long as a session.
template <typename T>
struct HugePageAllocator {
    using value_type = T;
    HugePageAllocator() = default;
    template <typename U>
    HugePageAllocator(const HugePageAllocator<U>&) {}
    T* allocate(size_t n) {
        size_t bytes = n * sizeof(T);
        void* p = allocHugeOrSmall(&bytes);
        if (p == nullptr) throw std::bad_alloc();
        return static_cast<T*>(p);
    }
    void deallocate(T* p, size_t) { std::free(p); }
    template <typename U>
    bool operator==(const HugePageAllocator<U>&) const { return true; }
    template <typename U>
    bool operator!=(const HugePageAllocator<U>&) const { return false; }
};

}  // namespace MNN
