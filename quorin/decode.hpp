// Raw-deflate decoding on either engine, split at flush markers and decoded in parallel,
// with the zlib, gzip and raw framings around it.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "quorin/buffer.hpp"
#include "quorin/checksum.hpp"
#include "quorin/inflate.hpp"
#include "quorin/libz.hpp"
#include "quorin/parallel.hpp"

namespace quorin {
namespace zlib {
namespace detail {

constexpr uint64_t kParallelMin = 4ull << 20;

inline RunResult segment_builtin(const uint8_t* in, uint64_t n, uint64_t start, uint64_t stop, Out& out) {
  Inflater inf(in, n, out);
  inf.start_at(start);
  return inf.run(stop);
}

struct LibzInflateEnd {
  ZStream* z;
  ~LibzInflateEnd() { libz().inflateEnd(z); }
};

inline RunResult segment_libz(const uint8_t* in, uint64_t n, uint64_t start, uint64_t stop, Out& out) {
  LibzApi& api = libz();
  ZStream zs;
  std::memset(&zs, 0, sizeof zs);
  if (api.inflateInit2_(&zs, -15, api.version.c_str(), static_cast<int>(sizeof(ZStream))) != kZOk)
    return {kFailed, start};
  LibzInflateEnd guard{&zs};
  if (out.len > 0) {
    uint64_t d = out.len < 32768 ? out.len : 32768;
    if (api.inflateSetDictionary(&zs, out.buf + out.len - d, static_cast<uint32_t>(d)) != kZOk)
      return {kFailed, start};
  }
  uint64_t fed = start / 8;
  if (start % 8) {
    if (fed >= n) return {kFailed, start};
    int drop = static_cast<int>(start % 8);
    if (api.inflatePrime(&zs, 8 - drop, in[fed] >> drop) != kZOk) return {kFailed, start};
    ++fed;
  } else if (fed > n) {
    return {kFailed, start};
  }
  uint8_t scratch;
  for (;;) {
    if (zs.avail_in == 0 && fed < n) {
      uint64_t piece = n - fed < kGiB ? n - fed : kGiB;
      zs.next_in = in + fed;
      zs.avail_in = static_cast<uint32_t>(piece);
      fed += piece;
    }
    bool use_scratch = false;
    if (out.len == out.cap && !out.room(65536)) use_scratch = true;
    if (use_scratch) {
      zs.next_out = &scratch;
      zs.avail_out = 1;
    } else {
      uint64_t free_room = out.cap - out.len;
      zs.next_out = out.buf + out.len;
      zs.avail_out = static_cast<uint32_t>(free_room < kGiB ? free_room : kGiB);
    }
    uint32_t in_before = zs.avail_in, out_before = zs.avail_out;
    int rc = api.inflate(&zs, kZBlock);
    uint64_t wrote = out_before - zs.avail_out;
    uint64_t took = in_before - zs.avail_in;
    uint64_t p = 8 * (fed - zs.avail_in) - static_cast<uint64_t>(zs.data_type & 63);
    if (use_scratch && wrote) return {kFailed, p};
    if (!use_scratch) out.len += wrote;
    if (rc == kZStreamEnd) return {kFinished, p};
    if (rc != kZOk && rc != kZBufError) return {kFailed, p};
    if ((zs.data_type & 128) && out.total() >= out.limit) out.limited = true;
    if ((zs.data_type & 128) && (p >= stop || out.limited)) return {kStopped, p};
    if (took == 0 && wrote == 0 && fed == n && zs.avail_in == 0 && rc == kZBufError) return {kFailed, p};
  }
}

// Decodes blocks from bit `start` until a block boundary at or past `stop` (the largest
// value: to the end), the final block, or a failure. Engine::system_zlib selects the
// system zlib (loaded here when no caller has done so; one that does not load leaves the
// work to the built-in decoder), anything else the built-in decoder.
inline RunResult segment(Engine engine, const uint8_t* in, uint64_t n, uint64_t start, uint64_t stop, Out& out) {
  if (engine == Engine::system_zlib) {
    libz_load();
    if (libz().loaded) return segment_libz(in, n, start, stop, out);
  }
  return segment_builtin(in, n, start, stop, out);
}

struct Copy {
  const uint8_t* src;
  uint64_t bytes;
  uint64_t dst;
};

inline void run_copies(std::vector<Copy>& copies, Out& out, int threads) {
  auto one = [&](uint64_t i) {
    if (copies[i].bytes) std::memcpy(out.buf + copies[i].dst, copies[i].src, copies[i].bytes);
  };
  if (copies.size() >= 2 && threads >= 2) {
    parallel_for(copies.size(), threads, one);
  } else {
    for (uint64_t i = 0; i < copies.size(); ++i) one(i);
  }
  copies.clear();
}

// Byte offsets just after flush markers (00 00 FF FF) in [base, n): the L = n - base bytes
// are cut into m = min(L / 1 MiB, 8 x threads) windows, and each window but the first offers
// its first marker whose two FF bytes lie inside it, kept when it ends before n and after
// the last kept split (a window whose marker is refused offers no other).
inline std::vector<uint64_t> find_splits(const uint8_t* in, uint64_t n, uint64_t base, int threads) {
  std::vector<uint64_t> splits;
  const uint64_t L = n - base;
  uint64_t m = L >> 20;
  const uint64_t cap = 8 * static_cast<uint64_t>(threads);
  if (m > cap) m = cap;
  uint64_t last = base;
  for (uint64_t k = 1; k < m; ++k) {
    // k x L / m without overflow.
    uint64_t lo = base + k * (L / m) + (k * (L % m)) / m;
    const uint64_t hi = base + (k + 1) * (L / m) + ((k + 1) * (L % m)) / m;
    if (lo < 2) lo = 2;
    const uint8_t* p = in + lo;
    const uint8_t* const end = in + hi;
    while (end - p >= 2) {
      p = static_cast<const uint8_t*>(std::memchr(p, 0xFF, static_cast<size_t>(end - p - 1)));
      if (!p) break;
      if (p[1] == 0xFF && p[-1] == 0 && p[-2] == 0) {
        const uint64_t split = static_cast<uint64_t>(p - in) + 2;
        if (split > last && split < n) {
          splits.push_back(split);
          last = split;
        }
        break;
      }
      ++p;
    }
  }
  return splits;
}

// Decodes from bit `start` with speculative segments at the given byte offsets (each
// the first byte after a flush marker, increasing, all after `start`): segment 0 into
// `out`, the others into their own buffers on other threads; a segment is kept when the
// decoding before it ends exactly at its start, everything else is decoded again in order.
inline bool decode_segments(const uint8_t* in, uint64_t n, Out& out, int threads, Engine engine, uint64_t start,
                            const std::vector<uint64_t>& splits, uint64_t& end_bit) {
  const uint64_t nseg = splits.size() + 1;
  std::vector<RunResult> res(nseg);
  std::vector<Buffer> bufs(nseg);
  std::atomic<uint64_t> spent{0};
  // A fixed output bounds what valid segments produce; the doubling growth of their
  // buffers may take up to twice that.
  const uint64_t room_left = out.cap - out.len;
  const uint64_t budget = out.owner ? out.limit : 2 * room_left + nseg * 65536;
  // Input bytes still to decode, to scale each segment's first reservation by the
  // stream's expected ratio when the output size is known.
  const uint64_t in_left = n - start / 8;
  auto split_bit = [&](uint64_t i) { return i <= splits.size() ? 8 * splits[i - 1] : kNoLimit; };
  parallel_for(nseg, threads, [&](uint64_t i) {
    if (i == 0) {
      res[0] = segment(engine, in, n, start, split_bit(1), out);
      return;
    }
    uint64_t seg_in = (i < nseg - 1 ? splits[i] : n) - splits[i - 1];
    uint64_t want = 3 * seg_in + 65536;
    if (!out.owner && in_left > 0 && room_left / in_left < 1032) {
      uint64_t guess = seg_in * (room_left / in_left + 1) + 65536;
      if (guess > want) want = guess;
    }
    uint64_t before = spent.fetch_add(want) + want;
    if (before > budget || before < want) return;  // over the shared budget: decoded later
    bufs[i].reserve(want);
    Out o;
    o.buf = bufs[i].data;
    o.cap = bufs[i].capacity;
    o.owner = &bufs[i];
    o.limit = out.limit;
    o.budget = &spent;
    o.budget_max = budget;
    res[i] = segment(engine, in, n, split_bit(i), split_bit(i + 1), o);
    o.sync();
  });
  std::vector<Copy> copies;
  int32_t s = res[0].status;
  uint64_t e = res[0].bit;
  uint64_t j = 1;
  while (s == kStopped) {
    if (out.total() >= out.limit) {
      out.limited = true;
      s = kFailed;
      break;
    }
    while (j <= splits.size()) {
      uint64_t b = 8 * splits[j - 1];
      if (b < e) {
        ++j;
        continue;
      }
      if (b > e) break;
      if (res[j].status == kFailed) {
        ++j;
        break;
      }
      uint64_t bytes = bufs[j].size;
      if (!out.room(bytes)) {
        run_copies(copies, out, threads);
        out.sync();
        end_bit = e;
        return false;
      }
      copies.push_back({bufs[j].data, bytes, out.len});
      out.len += bytes;
      s = res[j].status;
      e = res[j].bit;
      ++j;
      if (s != kStopped) break;  // that segment finished the stream
    }
    run_copies(copies, out, threads);
    if (s != kStopped) break;
    if (out.total() >= out.limit) {
      out.limited = true;
      s = kFailed;
      break;
    }
    RunResult c = segment(engine, in, n, e, split_bit(j), out);
    s = c.status;
    e = c.bit;
  }
  run_copies(copies, out, threads);
  out.sync();
  end_bit = e;
  return s == kFinished;
}

// Decodes the raw deflate stream at `in` into `out`. When `prefix` is non-zero, the
// first `prefix` input bits are decoded sequentially and only a stream still running
// after them is split. A streaming window is decoded in order: the speculative segments
// would keep what it hands on. end_bit receives the first bit after the final block.
inline bool inflate_body_from(const uint8_t* in, uint64_t n, Out& out, int threads, Engine engine,
                              uint64_t& end_bit, uint64_t prefix) {
  if (threads < 1) threads = hardware_threads();
  if (out.sink) threads = 1;
  RunResult r{kStopped, 0};
  if (threads >= 2 && n >= kParallelMin && prefix) {
    r = segment(engine, in, n, 0, prefix, out);
    if (r.status == kStopped && out.total() >= out.limit) r.status = kFailed;
    if (r.status != kStopped || n - r.bit / 8 < kParallelMin) {
      if (r.status == kStopped) r = segment(engine, in, n, r.bit, kNoLimit, out);
      if (r.status == kStopped) r.status = kFailed;
      out.sync();
      end_bit = r.bit;
      return r.status == kFinished;
    }
  }
  const uint64_t start = r.bit;
  std::vector<uint64_t> splits;
  if (threads >= 2 && n >= kParallelMin) splits = find_splits(in, n, (start + 7) / 8, threads);
  if (splits.empty()) {
    r = segment(engine, in, n, start, kNoLimit, out);
    out.sync();
    end_bit = r.bit;
    return r.status == kFinished;
  }
  return decode_segments(in, n, out, threads, engine, start, splits, end_bit);
}

inline bool inflate_body(const uint8_t* in, uint64_t n, Out& out, int threads, Engine engine, uint64_t& end_bit) {
  return inflate_body_from(in, n, out, threads, engine, end_bit, 0);
}

inline uint32_t load32be(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// Stands between a streaming window and its sink while a stream is framed: sums the
// bytes of the current member (from output byte `from` on) as they are handed on.
struct MemberSum final : Sink {
  Sink* next = nullptr;
  bool crc = true;
  uint64_t at = 0;    // output byte of the next byte handed on
  uint64_t from = 0;  // the member's first output byte
  uint32_t sum = 0;   // checksum of the member's bytes handed on so far

  void begin(uint64_t first) {
    from = first;
    sum = crc ? 0 : 1;
  }
  void take(const uint8_t* p, uint64_t n) override {
    if (at + n > from) {
      const uint64_t skip = at < from ? from - at : 0;
      sum = checksum_combine(crc, sum, checksum(crc, p + skip, n - skip, 1), n - skip);
    }
    at += n;
    next->take(p, n);
  }
};

// The checksum of the output from byte l0 on: the bytes still in the window, after those
// that `ms` summed as they were handed on.
inline uint32_t output_checksum(const Out& out, const MemberSum& ms, bool crc, uint64_t l0, int threads) {
  const uint64_t first = l0 > out.base ? l0 : out.base;
  const uint32_t tail = checksum(crc, out.buf + (first - out.base), out.total() - first, threads);
  return first == l0 ? tail : checksum_combine(crc, ms.sum, tail, out.total() - first);
}

// Puts a window's own sink back when framing ends.
struct SinkRestore {
  Out& out;
  Sink* sink;
  ~SinkRestore() { out.sink = sink; }
};

// Decodes one zlib, gzip (several members) or raw stream into `out`.
inline bool inflate_framed(const uint8_t* in, uint64_t n, Out& out, Format format, int threads, Engine engine,
                           bool lenient, uint64_t* consumed, std::string* name) {
  engine = resolve_engine(engine);
  uint64_t end = 0;
  if (format == Format::raw) {
    bool ok = inflate_body(in, n, out, threads, engine, end);
    if (consumed) *consumed = (end + 7) / 8;
    return ok;
  }
  // A streaming window's bytes are summed on their way to its sink.
  MemberSum ms;
  SinkRestore restore{out, out.sink};
  ms.crc = format != Format::zlib;
  if (out.sink) {
    ms.next = out.sink;
    ms.at = out.base;
    out.sink = &ms;
  }
  if (format == Format::zlib) {
    if (n < 2) return false;
    uint8_t cmf = in[0], flg = in[1];
    if ((cmf & 15) != 8 || cmf >= 128 || (cmf * 256u + flg) % 31 != 0 || (flg & 0x20)) return false;
    const uint64_t l0 = out.total();
    ms.begin(l0);
    if (!inflate_body(in + 2, n - 2, out, threads, engine, end)) return false;
    uint64_t v = 2 + (end + 7) / 8 + 4;
    if (consumed) *consumed = v < n ? v : n;
    if (n < v) return lenient;
    return load32be(in + v - 4) == output_checksum(out, ms, false, l0, threads);
  }
  uint64_t f = 0;
  for (bool first = true;; first = false) {
    if (n - f < 18) return false;
    const uint8_t* m = in + f;
    if (m[0] != 0x1f || m[1] != 0x8b || m[2] != 8) return false;
    uint8_t flg = m[3];
    uint64_t left = n - f;
    uint64_t h = 10;
    if (flg & 4) h = 12 + (m[10] | uint64_t(m[11]) << 8);
    for (int bit = 8; bit <= 16; bit <<= 1) {
      if (!(flg & bit)) continue;
      uint64_t s = h;
      while (h < left && m[h]) ++h;
      if (bit == 8 && first && name) name->assign(reinterpret_cast<const char*>(m) + (s < left ? s : left),
                                                  (h < left ? h : left) - (s < left ? s : left));
      if (h < left) ++h;
    }
    if (flg & 2) h += 2;
    if (h >= left) return false;
    const uint64_t l0 = out.total();
    ms.begin(l0);
    // Later members are split only when their body proves large (many small members
    // would otherwise each probe the whole rest of the input).
    uint64_t prefix = first ? 0 : 8 * kParallelMin;
    if (!inflate_body_from(m + h, left - h, out, threads, engine, end, prefix)) return false;
    uint64_t t = f + h + (end + 7) / 8;
    uint64_t e = t + 8;
    if (e > n) return false;
    uint32_t crc = in[t] | uint32_t(in[t + 1]) << 8 | uint32_t(in[t + 2]) << 16 | uint32_t(in[t + 3]) << 24;
    uint32_t isize = in[t + 4] | uint32_t(in[t + 5]) << 8 | uint32_t(in[t + 6]) << 16 | uint32_t(in[t + 7]) << 24;
    const uint64_t added = out.total() - l0;
    if (crc != output_checksum(out, ms, true, l0, threads) || isize != static_cast<uint32_t>(added)) return false;
    if (n - e > 17 && in[e] == 0x1f && in[e + 1] == 0x8b) {
      f = e;
      continue;
    }
    if (consumed) *consumed = e;
    return true;
  }
}

}  // namespace detail
}  // namespace zlib
}  // namespace quorin
