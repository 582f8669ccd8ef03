// Large voxel buffers sized with a hint for huge pages before their first touch.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace velor::io_detail {

// Sizes v to n elements of `value`. Large blocks are advised to use huge pages
// before they are first written: one page fault per 2 MiB instead of per 4 KiB,
// which otherwise dominates reading and writing a volume.
template <typename T>
void resize_huge(std::vector<T>& v, size_t n, T value = T()) {
  constexpr uintptr_t kPage = 4096;
  if (n * sizeof(T) >= (size_t{4} << 20) && v.capacity() < n) {
    std::vector<T>().swap(v);
    v.reserve(n);
    const uintptr_t p = reinterpret_cast<uintptr_t>(v.data());
    const uintptr_t lo = (p + kPage - 1) & ~(kPage - 1);
    const uintptr_t hi = (p + n * sizeof(T)) & ~(kPage - 1);
    if (hi > lo) madvise(reinterpret_cast<void*>(lo), hi - lo, MADV_HUGEPAGE);  // advisory only
  }
  v.assign(n, value);
}

}  // namespace velor::io_detail
