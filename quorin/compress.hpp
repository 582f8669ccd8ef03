// The parallel compressor: independent chunks on several threads, joined into one stream.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <vector>

#include "quorin/buffer.hpp"
#include "quorin/checksum.hpp"
#include "quorin/deflate.hpp"
#include "quorin/libz.hpp"
#include "quorin/parallel.hpp"

namespace quorin {
namespace zlib {

// Supplies `length` input bytes from `offset` into `dest`.
using Producer = std::function<void(uint64_t offset, uint64_t length, uint8_t* dest)>;

namespace detail {

// Chunk size used when Options::chunk is 0.
constexpr uint64_t kDefaultChunk = 4ull << 20;

// Appends the 2-byte zlib header for a level.
inline void zlib_head(Buffer& out, int32_t level) {
  // Builds CMF 0x78 (deflate, 32K window) and FLEVEL, then rounds up so the 16-bit header is a
  // multiple of 31. For example, level 6 gives FLEVEL 2 and 0x7880, which leaves 3 modulo 31, so
  // 28 is added and the header is 0x789C.
  static const uint8_t flevel[10] = {0, 0, 1, 1, 1, 1, 2, 3, 3, 3};
  uint32_t fl = flevel[level < 0 ? 0 : level > 9 ? 9 : level];
  uint32_t head = 0x7800u | fl << 6;
  head += 31 - head % 31;
  uint8_t* p = out.grow(2);
  p[0] = static_cast<uint8_t>(head >> 8);
  p[1] = static_cast<uint8_t>(head);
}

// All workers share one job; `next` hands out chunk indices, and chunk i writes only outs[i] and
// sums[i], so no lock is needed; any failure clears `ok`.
struct ChunkJob {
  const uint8_t* in;
  const Producer* producer;
  uint64_t n, chunk, count;
  int32_t level;
  Engine engine;
  Format format;
  std::vector<Buffer>* outs;
  std::vector<uint32_t>* sums;
  std::atomic<uint64_t> next{0};
  std::atomic<bool> ok{true};
};

// Deflates one chunk with a per-worker deflater that is reset each time. Input goes in at most 1
// GiB at a time, because avail_in is 32-bit. The closing full flush loops until deflate leaves
// room unused; it ends the chunk byte-aligned, and no match reaches into the next chunk, so chunks
// can be concatenated.
inline bool chunk_libz(LibzDeflater& z, const uint8_t* src, uint64_t len, Buffer& out) {
  LibzApi& api = libz();
  if (!z.initialised || api.deflateReset(&z.strm) != kZOk) return false;
  out.reserve(out.size + api.deflateBound(&z.strm, len) + 64);
  auto pump = [&](int flush) {
    // Keeps at least 4096 bytes free and caps avail_out at 1 GiB, the most a 32-bit count can
    // take.
    if (out.capacity - out.size < 4096) out.reserve(2 * out.capacity + 65536);
    uint64_t room = out.capacity - out.size;
    if (room > kGiB) room = kGiB;
    z.strm.next_out = out.data + out.size;
    z.strm.avail_out = static_cast<uint32_t>(room);
    int rc = api.deflate(&z.strm, flush);
    out.size += room - z.strm.avail_out;
    return rc;
  };
  uint64_t done = 0;
  while (done < len) {
    uint64_t piece = len - done < kGiB ? len - done : kGiB;
    z.strm.next_in = src + done;
    z.strm.avail_in = static_cast<uint32_t>(piece);
    while (z.strm.avail_in) {
      int rc = pump(kZNoFlush);
      if (rc != kZOk && rc != kZBufError) return false;
    }
    done += piece;
  }
  for (;;) {
    int rc = pump(kZFullFlush);
    if (rc != kZOk && rc != kZBufError) return false;
    if (z.strm.avail_out != 0) break;
  }
  return true;
}

// Ends each chunk the way the system zlib full flush does: three zero bits (a non-final stored
// block header), alignment, then LEN 0 and NLEN 0xFFFF. An empty chunk is only this marker.
inline void chunk_builtin(Deflater& d, const uint8_t* src, uint64_t len, Buffer& out) {
  out.reserve(out.size + len + len / 8 + 64);
  BitWriter w(&out);
  if (len) {
    if (d.level == 0) {
      d.stored(src, len, w, false);
    } else {
      d.reset(src, len);
      d.compress(w);
    }
  }
  w.put(0, 3);
  w.align();
  static const uint8_t marker[4] = {0, 0, 0xFF, 0xFF};
  out.append(marker, 4);
}

// Each worker builds its engine once and then claims chunks until `count` is reached. With no
// input pointer, it fills a private scratch buffer from the producer, which only grows. Checksums
// are taken over the uncompressed chunk. Any exception clears `ok` instead of leaving the worker.
inline void chunk_worker(ChunkJob& job) noexcept {
  uint8_t* scratch = nullptr;
  uint64_t scratch_cap = 0;
  LibzDeflaterPtr z;
  std::unique_ptr<Deflater> d;
  try {
    if (job.engine == Engine::system_zlib) {
      z.reset(new LibzDeflater());
      LibzApi& api = libz();
      // Raw deflate (window bits -15), memLevel 8, default strategy; if this fails, every chunk
      // this worker claims reports failure.
      z->initialised = api.deflateInit2_(&z->strm, job.level, 8, -15, 8, 0, api.version.c_str(),
                                         static_cast<int>(sizeof(ZStream))) == kZOk;
    } else {
      d.reset(new Deflater(job.level));
    }
    for (;;) {
      uint64_t i = job.next.fetch_add(1);
      if (i >= job.count) break;
      uint64_t off = i * job.chunk;
      uint64_t len = job.n - off < job.chunk ? job.n - off : job.chunk;
      const uint8_t* src = job.in ? job.in + off : nullptr;
      if (!job.in) {
        if (scratch_cap < len) {
          realloc_or_throw(&scratch, len);
          scratch_cap = len;
        }
        if (len) (*job.producer)(off, len, scratch);
        src = scratch;
      }
      if (job.format == Format::gzip) (*job.sums)[i] = crc32(src, len);
      else if (job.format == Format::zlib) (*job.sums)[i] = adler_update(src, len);
      Buffer& out = (*job.outs)[i];
      if (z) {
        if (!chunk_libz(*z, src, len, out)) job.ok.exchange(false);
      } else {
        chunk_builtin(*d, src, len, out);
      }
    }
  } catch (...) {
    job.ok.exchange(false);
  }
  std::free(scratch);
}

}  // namespace detail

// Appends one complete stream of the n input bytes to `out` (taken from `in`, or from
// `producer` when `in` is null). False when any chunk failed; `out` is then unchanged.
inline bool compress_mt(const uint8_t* in, const Producer* producer, uint64_t n, Buffer& out,
                        const Options& options, Format format) {
  using namespace detail;
  // Without an input pointer, a non-empty input needs a producer.
  if (!in && n && !producer) return false;
  ChunkJob job;
  job.in = in;
  job.producer = producer;
  job.n = n;
  job.level = options.level < 0 ? 0 : options.level > 9 ? 9 : options.level;
  job.chunk = options.chunk == 0 ? kDefaultChunk : options.chunk > kGiB ? kGiB : options.chunk;
  // Empty input still makes one empty chunk. For example, 10 MiB in 4 MiB chunks gives 3 chunks.
  job.count = n == 0 ? 1 : (n + job.chunk - 1) / job.chunk;
  // Level 0 always uses the built-in stored-block path.
  job.engine = job.level == 0 ? Engine::builtin : resolve_engine(options.engine);
  job.format = format;
  std::vector<Buffer> outs(job.count);
  std::vector<uint32_t> sums(job.count);
  job.outs = &outs;
  job.sums = &sums;
  uint64_t threads = options.threads >= 1 ? static_cast<uint64_t>(options.threads)
                                          : static_cast<uint64_t>(hardware_threads());
  if (threads > job.count) threads = job.count;
  run_workers(threads, [&job]() noexcept { chunk_worker(job); });
  // Nothing has been appended yet, so on failure `out` is left as it was.
  if (!job.ok.load()) return false;
  uint64_t total = out.size + 32;
  for (auto& b : outs) total += b.size;
  out.reserve(total);
  if (format == Format::zlib) {
    zlib_head(out, job.level);
  } else if (format == Format::gzip) {
    // gzip magic, method 8, no flags, zero time, no extra flags, OS 0xFF (unknown).
    static const uint8_t head[10] = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 0xff};
    out.append(head, 10);
  }
  for (auto& b : outs) out.append(b.data, b.size);
  // A final fixed-Huffman block holding only end-of-block (bits 1, 01, then seven zeros), which
  // closes the non-final chunk blocks.
  static const uint8_t tail[2] = {3, 0};
  out.append(tail, 2);
  if (format == Format::raw) return true;
  // Combines the chunk sums in order; each step needs the length of the later chunk, and only the
  // last chunk can be short. For 10 MiB in 4 MiB chunks, the steps use 4 MiB and then 2 MiB.
  uint32_t s = sums[0];
  for (uint64_t i = 1; i < job.count; ++i) {
    uint64_t len = n - i * job.chunk < job.chunk ? n - i * job.chunk : job.chunk;
    s = format == Format::gzip ? crc_combine(s, sums[i], len) : adler_combine(s, sums[i], len);
  }
  uint8_t* p = out.grow(format == Format::gzip ? 8 : 4);
  // The zlib trailer is the Adler-32 in big-endian order; the gzip trailer is the CRC-32 and then
  // n modulo 2^32, both little-endian.
  if (format == Format::zlib) {
    p[0] = static_cast<uint8_t>(s >> 24);
    p[1] = static_cast<uint8_t>(s >> 16);
    p[2] = static_cast<uint8_t>(s >> 8);
    p[3] = static_cast<uint8_t>(s);
  } else {
    uint32_t isize = static_cast<uint32_t>(n);
    for (int k = 0; k < 4; ++k) {
      p[k] = static_cast<uint8_t>(s >> (8 * k));
      p[4 + k] = static_cast<uint8_t>(isize >> (8 * k));
    }
  }
  return true;
}

}  // namespace zlib
}  // namespace quorin
