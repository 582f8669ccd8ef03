// The shared parallel loop: indices handed out through one atomic counter.
#pragma once

#include <sched.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <exception>
#include <thread>
#include <vector>

namespace quorin {
namespace zlib {
namespace detail {

// The hardware threads this process may run on: the CPUs of its affinity mask (as
// taskset, cpusets and batch systems set it), else the hardware thread count; at least 1.
inline int hardware_threads() {
  // The mask is as large as the kernel's CPU count needs: grow it until the call takes it.
  for (int n = 1024; n <= (1 << 20); n *= 2) {
    cpu_set_t* set = CPU_ALLOC(n);
    if (!set) break;
    const size_t size = CPU_ALLOC_SIZE(n);
    const int got = sched_getaffinity(0, size, set);
    const int count = got == 0 ? CPU_COUNT_S(size, set) : 0;
    const bool larger = got != 0 && errno == EINVAL;
    CPU_FREE(set);
    if (count > 0) return count;
    if (!larger) break;
  }
  unsigned h = std::thread::hardware_concurrency();
  return h == 0 ? 1 : static_cast<int>(h);
}

// Runs worker() on the calling thread and on (workers - 1) started threads and joins
// them all. A failure to start a thread is rethrown only after every started thread
// has been joined; worker() must not throw.
template <class Worker>
void run_workers(uint64_t workers, Worker&& worker) {
  std::vector<std::thread> pool;
  std::exception_ptr start_error;
  try {
    pool.reserve(workers > 1 ? workers - 1 : 0);
    for (uint64_t i = 1; i < workers; ++i) pool.emplace_back([&worker] { worker(); });
  } catch (...) {
    start_error = std::current_exception();
  }
  if (!start_error) worker();
  for (auto& t : pool) t.join();
  if (start_error) std::rethrow_exception(start_error);
}

// Runs body(i) for i in 0..n-1 on up to `threads` threads (below 1: all hardware
// threads). On worker threads an exception from body clears the result and the loop
// goes on; with a single worker it passes to the caller.
template <class Body>
bool parallel_for(uint64_t n, int threads, Body&& body) {
  if (threads < 1) threads = hardware_threads();
  uint64_t workers = n < static_cast<uint64_t>(threads) ? n : static_cast<uint64_t>(threads);
  std::atomic<bool> ok{true};
  if (workers < 2) {
    for (uint64_t i = 0; i < n; ++i) body(i);
    return true;
  }
  std::atomic<uint64_t> next{0};
  run_workers(workers, [&]() noexcept {
    for (;;) {
      uint64_t i = next.fetch_add(1);
      if (i >= n) break;
      try {
        body(i);
      } catch (...) {
        ok.exchange(false);
      }
    }
  });
  return ok.load();
}

}  // namespace detail
}  // namespace zlib
}  // namespace quorin
