// libFuzzer target: raw deflate through both engines; whatever the system zlib accepts
// the built-in decoder must accept with the same bytes and end byte (the system zlib
// reports the end of a finished stream rounded up to a byte).
#include <cstdint>
#include <cstring>

#include "quorin/decode.hpp"

namespace qz = quorin::zlib;
namespace qd = quorin::zlib::detail;

namespace {
struct Run {
  qd::RunResult r;
  qz::Buffer buf;
  uint64_t len = 0;
};

void decode(qz::Engine e, const uint8_t* data, size_t size, Run& run) {
  qd::Out o;
  o.owner = &run.buf;
  o.limit = 8u << 20;
  run.r = qd::segment(e, data, size, 0, qd::kNoLimit, o);
  run.len = o.len;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Run ours;
  decode(qz::Engine::builtin, data, size, ours);
  // A fixed output of the decoded size must decode the same bytes without overrun.
  if (ours.r.status == qd::kFinished) {
    uint8_t* exact = new uint8_t[ours.len ? ours.len : 1];
    qd::Out f;
    f.buf = exact;
    f.cap = ours.len;
    qd::RunResult r = qd::segment(qz::Engine::builtin, data, size, 0, qd::kNoLimit, f);
    if (r.status != qd::kFinished || f.len != ours.len ||
        (ours.len && std::memcmp(exact, ours.buf.data, ours.len) != 0))
      __builtin_trap();
    delete[] exact;
  }
  if (qz::detail::resolve_engine(qz::Engine::automatic) != qz::Engine::system_zlib) return 0;
  Run peer;
  decode(qz::Engine::system_zlib, data, size, peer);
  if (peer.r.status == qd::kFinished && peer.len < (8u << 20)) {
    if (ours.r.status != qd::kFinished || ours.len != peer.len || (ours.r.bit + 7) / 8 != (peer.r.bit + 7) / 8 ||
        (peer.len && std::memcmp(ours.buf.data, peer.buf.data, peer.len) != 0))
      __builtin_trap();
  }
  return 0;
}
