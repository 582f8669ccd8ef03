// Stream records shared by both directions: framing, engine choice, settings, byte blocks.
#pragma once

#include <sys/mman.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

namespace quorin {
namespace zlib {

enum class Format : int32_t { zlib = 0, gzip = 1, raw = 2 };

enum class Engine : int32_t { automatic = 0, builtin = 1, system_zlib = 2 };

// Compression settings; the caller fills every field before each call.
struct Options {
  int32_t level = 0;    // clamped to 0..9; 0 = stored blocks only
  uint64_t chunk = 0;   // bytes per independent chunk; 0 = 4 MiB, cut to 1 GiB
  int32_t threads = 0;  // below 1 = hardware thread count
  Engine engine = Engine::automatic;
};

namespace detail {
[[noreturn]] inline void throw_bad_alloc() { throw std::bad_alloc(); }

// Offers huge pages for a large block: first touches of fresh pages otherwise dominate
// the cost of filling big outputs.
inline void advise_huge(void* p, uint64_t n) {
  constexpr uintptr_t kHuge = uintptr_t(2) << 20;
  if (n < 2 * kHuge) return;
  uintptr_t lo = (reinterpret_cast<uintptr_t>(p) + kHuge - 1) & ~(kHuge - 1);
  uintptr_t hi = (reinterpret_cast<uintptr_t>(p) + n) & ~(kHuge - 1);
  if (hi > lo) madvise(reinterpret_cast<void*>(lo), hi - lo, MADV_HUGEPAGE);
}

// Reallocates *p to n bytes; throws std::bad_alloc and leaves *p as it was on failure.
inline void realloc_or_throw(uint8_t** p, uint64_t n) {
  void* q = std::realloc(*p, n ? n : 1);
  if (!q) throw_bad_alloc();
  *p = static_cast<uint8_t*>(q);
  advise_huge(q, n);
}
}  // namespace detail

// A growable byte block on the C heap; owns its block.
struct Buffer {
  uint8_t* data = nullptr;
  uint64_t size = 0;
  uint64_t capacity = 0;

  Buffer() = default;
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  Buffer(Buffer&& o) noexcept : data(o.data), size(o.size), capacity(o.capacity) {
    o.data = nullptr;
    o.size = o.capacity = 0;
  }
  Buffer& operator=(Buffer&& o) noexcept {
    if (this != &o) {
      std::free(data);
      data = o.data;
      size = o.size;
      capacity = o.capacity;
      o.data = nullptr;
      o.size = o.capacity = 0;
    }
    return *this;
  }
  ~Buffer() { std::free(data); }

  // Sizes the block to exactly n bytes when it is smaller; size is unchanged.
  void reserve(uint64_t n) {
    if (capacity >= n) return;
    detail::realloc_or_throw(&data, n);
    capacity = n;
  }

  // Makes room for k more bytes, returns a pointer to them and counts them as used.
  uint8_t* grow(uint64_t k) {
    if (size + k > capacity) {
      uint64_t c = capacity * 2;
      if (c < 4096) c = 4096;
      if (c < size + k) c = size + k;
      detail::realloc_or_throw(&data, c);
      capacity = c;
    }
    uint8_t* p = data + size;
    size += k;
    return p;
  }

  void append(const void* src, uint64_t n);
  void clear() {
    std::free(data);
    data = nullptr;
    size = capacity = 0;
  }
};

inline void Buffer::append(const void* src, uint64_t n) {
  if (n) std::memcpy(grow(n), src, n);
}

namespace detail {

constexpr uint64_t kNoLimit = ~uint64_t(0);
constexpr uint64_t kGiB = 1ull << 30;
constexpr uint64_t kLimitSlack = 16ull << 20;
// The farthest back a deflate match reaches: what a streaming window keeps of its past.
constexpr uint64_t kHistory = 32768;
// The size of window a streaming decode is given: what it holds between two hand-ons.
constexpr uint64_t kStreamWindow = 1ull << 20;

// Where a streaming output window hands on the bytes that leave it.
struct Sink {
  virtual ~Sink() = default;
  // Takes the next n output bytes, in order; may throw, which ends the decode.
  virtual void take(const uint8_t* p, uint64_t n) = 0;
};

// The decoder's output window: fixed (caller's bytes, no owner) or growing (owner set).
// With a sink it streams: while the output is short of `hold`, a full window hands all but
// its last kHistory bytes on to the sink and moves those to its start; from `hold` on it
// keeps what it decodes. `base` counts the bytes handed on, so window byte 0 is output
// byte `base`; `limit` bounds the whole output, handed-on bytes included.
struct Out {
  uint8_t* buf = nullptr;
  uint64_t len = 0;
  uint64_t cap = 0;
  Buffer* owner = nullptr;
  uint64_t limit = kNoLimit;
  Sink* sink = nullptr;
  uint64_t hold = kNoLimit;
  uint64_t base = 0;
  // Optional budget shared by several windows: growth is charged to it and refused
  // once it would pass budget_max. Null for windows with no shared budget.
  std::atomic<uint64_t>* budget = nullptr;
  uint64_t budget_max = kNoLimit;
  // Set when more room was refused: a fixed window that is full, or growth past limit
  // or budget.
  bool capped = false;
  // Set when decoding stopped at a block boundary because the output reached limit.
  bool limited = false;

  // Output bytes so far, handed on or in the window.
  uint64_t total() const { return base + len; }

  // Ensures n more bytes fit at buf + len; a streaming window may hand bytes on first,
  // which lowers len.
  bool room(uint64_t n) { return n <= cap - len || more_room(n); }

  // room's path when the window is full: hand bytes on, or grow the owner's block.
  bool more_room(uint64_t n) {
    if (sink && base + len < hold && len > kHistory) {
      // Nothing at or past the limit is handed on.
      if (base + len - kHistory >= limit) {
        capped = true;
        return false;
      }
      hand_on(len - kHistory);
      if (n <= cap - len) return true;
    }
    if (!owner) {
      capped = true;
      return false;
    }
    const uint64_t t = base + len;
    if (t + n > limit && t + n - limit > kLimitSlack) {
      capped = true;
      return false;
    }
    if (owner->capacity < len) owner->reserve(len);
    owner->size = len;
    uint64_t c = cap * 2;
    if (c < 65536) c = 65536;
    if (c < len + n) c = len + n;
    // Doubling never takes a bounded window past its bound and slack.
    if (limit < kNoLimit - kLimitSlack && base + c > limit + kLimitSlack) c = limit + kLimitSlack - base;
    if (owner->capacity < c) {
      if (budget) {
        uint64_t add = c - owner->capacity;
        uint64_t used = budget->fetch_add(add, std::memory_order_relaxed) + add;
        if (used > budget_max || used < add) {
          budget->fetch_sub(add, std::memory_order_relaxed);
          capped = true;
          return false;
        }
      }
      owner->reserve(c);
    }
    cap = owner->capacity;
    buf = owner->data;
    return true;
  }

  // Hands the window's first k bytes (at most len) on to the sink and moves the rest to
  // the window's start.
  void hand_on(uint64_t k) {
    if (k == 0) return;
    sink->take(buf, k);
    if (len > k) std::memmove(buf, buf + k, len - k);
    len -= k;
    base += k;
  }

  // Brings the owner's size to len.
  void sync() {
    if (owner) {
      if (owner->capacity < len) owner->reserve(len);
      owner->size = len;
    }
  }
};

}  // namespace detail
}  // namespace zlib
}  // namespace quorin
