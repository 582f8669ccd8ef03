// The deflux front end: whole-buffer compression and decompression with error messages,
// the environment settings, and base64.
#pragma once

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "quorin/base64.hpp"
#include "quorin/zlib.hpp"

namespace deflux {

// What a streaming decode hands its output to, in order (inflate_to).
using Sink = quorin::zlib::detail::Sink;

// Largest output a decode of unknown size may produce (default 16 GiB).
inline std::atomic<uint64_t>& output_ceiling_slot() {
  static std::atomic<uint64_t> ceiling{16ull << 30};
  return ceiling;
}
inline uint64_t output_ceiling() { return output_ceiling_slot().load(); }
inline void set_output_ceiling(uint64_t bytes) { output_ceiling_slot().store(bytes); }

// DEFLUX_THREADS when set and non-empty (decimal, clamped to 0..1024), else 0 (all
// hardware threads).
inline int env_threads() {
  const char* v = std::getenv("DEFLUX_THREADS");
  if (!v || !*v) return 0;
  long t = std::strtol(v, nullptr, 10);
  if (t < 0) t = 0;
  if (t > 1024) t = 1024;
  return static_cast<int>(t);
}

// The hardware threads this process may run on: the CPUs of its affinity mask, else the
// hardware thread count; at least 1.
inline int hardware_threads() { return quorin::zlib::detail::hardware_threads(); }

// The number of threads a compression runs on: env_threads() when above 0, else every
// hardware thread this process may run on.
inline int compression_threads() {
  const int t = env_threads();
  return t >= 1 ? t : hardware_threads();
}

// The most threads, the calling one among them, that one call starts on `bytes` bytes:
// compressing them (a chunk each), checksumming them or first touching a block of them
// (a 4 MiB piece each), never more than compression_threads().
inline int threads_for(uint64_t bytes) {
  const uint64_t piece = quorin::zlib::detail::kDefaultChunk;
  static_assert(quorin::zlib::detail::kDefaultChunk == quorin::zlib::detail::kChecksumPiece,
                "chunks and checksum pieces are counted alike");
  const uint64_t pieces = bytes <= piece ? 1 : (bytes + piece - 1) / piece;
  const uint64_t most = static_cast<uint64_t>(compression_threads());
  return static_cast<int>(pieces < most ? pieces : most);
}

// The most threads that decoding `compressed` bytes into a block of `decoded` bytes starts:
// a body of 4 MiB or more is decoded in 1 MiB windows split at its flush markers, and the
// block is first touched and checksummed in 4 MiB pieces. A decode that streams its output
// to a sink runs on the calling thread and checksums one window at a time.
inline int decode_threads(uint64_t compressed, uint64_t decoded) {
  const uint64_t windows = compressed >= quorin::zlib::detail::kParallelMin ? compressed >> 20 : 1;
  const uint64_t most = static_cast<uint64_t>(compression_threads());
  const int split = static_cast<int>(windows < most ? windows : most);
  const int pieces = threads_for(decoded);
  return split > pieces ? split : pieces;
}

// DEFLUX_LEVEL when set and non-empty (decimal; text that is not a number gives 0),
// else `fallback`.
inline int env_level(int fallback) {
  const char* v = std::getenv("DEFLUX_LEVEL");
  if (!v || !*v) return fallback;
  long l = std::strtol(v, nullptr, 10);
  if (l < -1000) l = -1000;
  if (l > 1000) l = 1000;
  return static_cast<int>(l);
}

// The settings both compressing callers use: environment level and threads, 4 MiB chunks.
inline quorin::zlib::Options env_options(int level) {
  quorin::zlib::Options o;
  o.level = env_level(level);
  o.chunk = 4ull << 20;
  o.threads = env_threads();
  o.engine = quorin::zlib::Engine::automatic;
  return o;
}

namespace detail {

// Touches the fresh pages of a large block from several threads: the kernel clears each
// page on first touch, and on one thread that costs more than decoding into it.
inline void first_touch(uint8_t* base, uint64_t n) {
  constexpr uint64_t kPiece = 4ull << 20;
  if (n < 4 * kPiece) return;
  quorin::zlib::detail::parallel_for((n + kPiece - 1) / kPiece, env_threads(), [&](uint64_t i) {
    uint64_t lo = i * kPiece;
    std::memset(base + lo, 0, n - lo < kPiece ? n - lo : kPiece);
  });
}

// A vector of n bytes, copied from src when given, else zero; large ones on huge pages,
// first touched by several threads.
inline std::vector<uint8_t> byte_vector(uint64_t n, const uint8_t* src) {
  std::vector<uint8_t> v;
  v.reserve(n);
  quorin::zlib::detail::advise_huge(v.data(), n);
  first_touch(v.data(), n);
  if (src) {
    v.assign(src, src + n);
  } else {
    v.resize(n);
  }
  return v;
}

// Compresses a whole buffer; throws "deflux: compression failed".
inline std::vector<uint8_t> deflate(const uint8_t* data, uint64_t n, quorin::zlib::Format format, int level) {
  quorin::zlib::Buffer buf;
  if (!quorin::zlib::compress_mt(data, nullptr, n, buf, env_options(level), format))
    throw std::runtime_error("deflux: compression failed");
  return byte_vector(buf.size, buf.data);
}

// Throws the error of a decode of at most `ceiling` bytes that failed or passed it: the
// ceiling when the output reached it or was refused more room, else a corrupt stream.
[[noreturn]] inline void throw_decode_failed(const quorin::zlib::detail::Out& out, uint64_t ceiling,
                                             const char* what) {
  if (out.total() > ceiling || out.capped || out.total() >= out.limit)
    throw std::runtime_error(std::string(what) + " decode failed (output exceeds " + std::to_string(ceiling) +
                             " bytes)");
  throw std::runtime_error(std::string(what) + " decode failed (corrupt stream)");
}

// The bound of a window whose output may hold at most `ceiling` bytes.
inline uint64_t ceiling_limit(uint64_t ceiling) { return ceiling == ~uint64_t(0) ? ceiling : ceiling + 1; }

// Decodes a whole stream of unknown size, at most `ceiling` bytes, into a C-heap block
// that is handed over as it is. Throws `what` + " decode failed (output exceeds <ceiling>
// bytes)" when the stream holds more, `what` + " decode failed (corrupt stream)" when it
// does not decode.
inline quorin::zlib::Buffer inflate_bounded(const uint8_t* in, uint64_t n, uint64_t ceiling,
                                            quorin::zlib::Format format, const char* what) {
  namespace qz = quorin::zlib;
  const int threads = env_threads();
  qz::Buffer buf;
  // A gzip stream usually states its size in its last four bytes: try decoding straight
  // into a block of that size. A stream that decodes whole in it is done (several members
  // or trailing bytes may make it shorter than the hint); only one that needs more room
  // is decoded again into the growing output over the same block. A corrupt one is
  // reported at once instead of being decoded twice.
  if (format == qz::Format::gzip && n >= 18) {
    const uint64_t hint = uint64_t(in[n - 4]) | uint64_t(in[n - 3]) << 8 | uint64_t(in[n - 2]) << 16 |
                          uint64_t(in[n - 1]) << 24;
    if (hint > 0 && hint <= ceiling && hint <= 1032 * n + 1024) {
      buf.reserve(hint);
      first_touch(buf.data, hint);
      qz::detail::Out out;
      out.buf = buf.data;
      out.cap = hint;
      if (qz::detail::inflate_framed(in, n, out, format, threads, qz::Engine::automatic, false, nullptr, nullptr)) {
        buf.size = out.len;
        return buf;
      }
      if (!out.capped) throw std::runtime_error(std::string(what) + " decode failed (corrupt stream)");
    }
  }
  qz::detail::Out out;
  out.buf = buf.data;
  out.cap = buf.capacity;
  out.owner = &buf;
  out.limit = ceiling_limit(ceiling);
  bool ok = qz::detail::inflate_framed(in, n, out, format, threads, qz::Engine::automatic, false, nullptr, nullptr);
  if (!ok || out.total() > ceiling) throw_decode_failed(out, ceiling, what);
  return buf;
}

// Decodes a whole stream of unknown size, at most `ceiling` bytes, on the calling thread,
// handing its bytes to `sink` as they are decoded: it holds one window of about 1 MiB
// whatever the size. Returns the byte count. Throws as inflate_bounded does, as soon as
// the output passes the ceiling (the sink has then had at most `ceiling` bytes); the
// sink's own exceptions pass through.
inline uint64_t inflate_to(const uint8_t* in, uint64_t n, Sink& sink, uint64_t ceiling,
                           quorin::zlib::Format format, const char* what) {
  namespace qz = quorin::zlib;
  qz::Buffer buf;
  buf.reserve(qz::detail::kStreamWindow);
  qz::detail::Out out;
  out.buf = buf.data;
  out.cap = buf.capacity;
  out.owner = &buf;
  out.sink = &sink;
  out.limit = ceiling_limit(ceiling);
  const bool ok =
      qz::detail::inflate_framed(in, n, out, format, env_threads(), qz::Engine::automatic, false, nullptr, nullptr);
  if (!ok || out.total() > ceiling) throw_decode_failed(out, ceiling, what);
  out.hand_on(out.len);
  return out.base;
}

// A sink that drops what it is given.
struct Discard final : Sink {
  void take(const uint8_t*, uint64_t) override {}
};

// Decodes a stream no further than its first `declared` bytes need: decoding stops at the
// first block boundary past them, so the block holds at most `declared` plus one block's
// worth (bounded by the growth slack of the output window). `more` tells whether the stream
// holds bytes past `declared`; those are neither decoded in full nor checked. A stream that
// ends before `declared` bytes is returned as it is. The bytes before `skip` are not needed:
// when they are more than 1 MiB and outnumber the needed bytes after them, they are dropped
// as they are decoded (on the calling thread), and the block starts at output byte `first`,
// no more than 1 MiB before `skip`; otherwise `first` is 0. Throws `what` + " decode failed
// (corrupt stream)" when the stream breaks before `declared` bytes, or fails its checks
// having ended within the block that passed them.
inline quorin::zlib::Buffer inflate_declared(const uint8_t* in, uint64_t n, uint64_t declared, uint64_t skip,
                                             quorin::zlib::Format format, const char* what, bool& more,
                                             uint64_t& first) {
  namespace qz = quorin::zlib;
  const bool drop = skip <= declared && skip > declared - skip && skip > qz::detail::kStreamWindow;
  qz::Buffer buf;
  // No more than a deflate stream of n bytes can yield (1032 per byte) is touched up front.
  const uint64_t plausible = n < (~uint64_t(0) - 1024) / 1032 ? 1032 * n + 1024 : ~uint64_t(0);
  const uint64_t keep = drop ? declared - skip + qz::detail::kStreamWindow : declared;
  const uint64_t reserved = keep < plausible ? keep : plausible;
  if (reserved > 0) {
    buf.reserve(reserved);
    first_touch(buf.data, reserved);
  }
  qz::detail::Out out;
  out.buf = buf.data;
  out.cap = buf.capacity;
  out.owner = &buf;
  Discard discard;
  if (drop) {
    out.sink = &discard;
    out.hold = skip;
    if (out.cap > qz::detail::kStreamWindow) out.cap = qz::detail::kStreamWindow;
  }
  // Decoding stops only once it holds more than `declared`: a stream of exactly that
  // many bytes still reaches its end (an empty final block, its checks) and passes.
  out.limit = declared < ~uint64_t(0) ? declared + 1 : declared;
  const bool ok =
      qz::detail::inflate_framed(in, n, out, format, env_threads(), qz::Engine::automatic, false, nullptr, nullptr);
  // Stopped at the limit, or refused growth in the block that passed it: more follows.
  if (!ok && !((out.limited || out.capped) && out.total() > declared))
    throw std::runtime_error(std::string(what) + " decode failed (corrupt stream)");
  more = !ok || out.total() > declared;
  first = out.base;
  return buf;
}

// Decodes the first bytes of a stream, at most `cap`, into dst on the calling thread and
// returns how many it got: fewer when the stream ends or breaks first, or when its next
// piece does not fit whole (a match of up to 258 bytes, a stored block of up to 65,535).
// Checksums of members that do not fit are not tested.
inline uint64_t inflate_prefix(const uint8_t* in, uint64_t n, uint8_t* dst, uint64_t cap,
                               quorin::zlib::Format format) {
  namespace qz = quorin::zlib;
  qz::detail::Out out;
  out.buf = dst;
  out.cap = cap;
  qz::detail::inflate_framed(in, n, out, format, 1, qz::Engine::automatic, false, nullptr, nullptr);
  return out.len;
}

// Decodes a whole stream. expected 0 accepts any size up to the output ceiling;
// otherwise exactly `expected` bytes are required. `what` names the stream in errors.
inline std::vector<uint8_t> inflate(const uint8_t* in, uint64_t n, uint64_t expected, quorin::zlib::Format format,
                                    const char* what) {
  namespace qz = quorin::zlib;
  if (expected == 0) {
    const qz::Buffer buf = inflate_bounded(in, n, output_ceiling(), format, what);
    return byte_vector(buf.size, buf.data);
  }
  const std::string mismatch =
      std::string(what) + " decode failed (corrupt, or not " + std::to_string(expected) + " bytes)";
  // A deflate stream yields at most 1032 bytes per input byte; refuse before allocating.
  if (n < (~uint64_t(0) - 1024) / 1032 && expected > 1032 * n + 1024) throw std::runtime_error(mismatch);
  std::vector<uint8_t> result = byte_vector(expected, nullptr);
  qz::detail::Out out;
  out.buf = result.data();
  out.cap = expected;
  bool ok = qz::detail::inflate_framed(in, n, out, format, env_threads(), qz::Engine::automatic, false, nullptr,
                                       nullptr);
  if (!ok || out.len != expected) throw std::runtime_error(mismatch);
  return result;
}

}  // namespace detail
}  // namespace deflux
