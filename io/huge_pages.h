// Large voxel buffers sized with a hint for huge pages before their first touch.
#pragma once

#include <sys/mman.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <system_error>
#include <thread>
#include <vector>

#include "quorin/deflux.hpp"

namespace velor::io {

// Faults the pages of a large untouched block in before its first write, on several
// threads at once (each a run of whole 2 MiB pages): page faults taken one after another
// on the writing thread cost more than the writing. Advisory: nothing happens where the
// kernel does not offer it.
inline void populate_pages(void* p, size_t bytes) {
#ifndef MADV_POPULATE_WRITE
  constexpr int MADV_POPULATE_WRITE = 23;
#endif
  constexpr size_t kHuge = size_t{2} << 20;
  const size_t threads = std::min<size_t>(8, static_cast<size_t>(deflux::hardware_threads()));
  const size_t piece = std::max<size_t>(32 * kHuge, (bytes / threads + kHuge - 1) / kHuge * kHuge);
  const auto populate = [=](size_t off) {
    madvise(static_cast<char*>(p) + off, std::min(piece, bytes - off), MADV_POPULATE_WRITE);
  };
  std::vector<std::thread> workers;
  size_t off = piece;
  try {
    for (; off < bytes; off += piece) workers.emplace_back(populate, off);
  } catch (const std::system_error&) {
    // No thread to spare: the pieces left are faulted in here.
  }
  for (; off < bytes; off += piece) populate(off);
  populate(0);
  for (std::thread& w : workers) w.join();
}

// Sizes v to n elements of `value`. Large blocks are advised to use huge pages
// before they are first written, one page fault per 2 MiB instead of per 4 KiB, and
// their pages are faulted in on several threads: page faults otherwise dominate
// reading and writing a volume.
template <typename T>
void resize_huge(std::vector<T>& v, size_t n, T value = T()) {
  constexpr uintptr_t kPage = 4096;
  if (n * sizeof(T) >= (size_t{4} << 20) && v.capacity() < n) {
    std::vector<T>().swap(v);
    v.reserve(n);
    const uintptr_t p = reinterpret_cast<uintptr_t>(v.data());
    const uintptr_t lo = (p + kPage - 1) & ~(kPage - 1);
    const uintptr_t hi = (p + n * sizeof(T)) & ~(kPage - 1);
    if (hi > lo) {
      madvise(reinterpret_cast<void*>(lo), hi - lo, MADV_HUGEPAGE);  // advisory only
      populate_pages(reinterpret_cast<void*>(lo), hi - lo);
    }
  }
  v.assign(n, value);
}

}  // namespace velor::io

namespace velor {

// n zero floats, on huge pages when large (see resize_huge).
inline std::vector<float> zero_floats(size_t n) {
  std::vector<float> v;
  io::resize_huge(v, n, 0.0f);
  return v;
}

}  // namespace velor
