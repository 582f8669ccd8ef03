// Helpers for the deflate library's tests: sample data and the system zlib as a peer.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace quorin_test {

// MRI-like bytes: runs of zero background between noisy, slowly varying values.
inline std::vector<uint8_t> sample(size_t n, uint32_t seed = 1) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = (i % 1000 < 400) ? 0 : static_cast<uint8_t>(rng() % 16 + (i / 1000) % 7);
  return v;
}

inline std::vector<uint8_t> noise(size_t n, uint32_t seed = 2) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

// windowBits as zlib takes them: 15 zlib, 31 gzip, -15 raw.
inline int peer_bits(int format) { return format == 0 ? 15 : format == 1 ? 31 : -15; }

inline std::vector<uint8_t> peer_compress(const std::vector<uint8_t>& in, int format, int level,
                                          int flush_every = 0) {
  z_stream zs{};
  deflateInit2(&zs, level, Z_DEFLATED, peer_bits(format), 8, Z_DEFAULT_STRATEGY);
  std::vector<uint8_t> out(deflateBound(&zs, in.size()) + 1024 + in.size() / 100);
  zs.next_out = out.data();
  zs.avail_out = static_cast<uInt>(out.size());
  size_t done = 0;
  for (;;) {
    size_t piece = flush_every ? std::min<size_t>(flush_every, in.size() - done) : in.size() - done;
    zs.next_in = const_cast<uint8_t*>(in.data()) + done;
    zs.avail_in = static_cast<uInt>(piece);
    done += piece;
    bool last = done == in.size();
    deflate(&zs, last ? Z_FINISH : Z_SYNC_FLUSH);
    if (last) break;
  }
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// Decodes with the system zlib; false on any error or when input bytes are left over.
inline bool peer_inflate(const std::vector<uint8_t>& in, int format, std::vector<uint8_t>& out) {
  z_stream zs{};
  if (inflateInit2(&zs, peer_bits(format)) != Z_OK) return false;
  out.assign(1 << 16, 0);
  zs.next_in = const_cast<uint8_t*>(in.data());
  zs.avail_in = static_cast<uInt>(in.size());
  int rc;
  do {
    if (zs.total_out == out.size()) out.resize(out.size() * 2);
    zs.next_out = out.data() + zs.total_out;
    zs.avail_out = static_cast<uInt>(out.size() - zs.total_out);
    rc = inflate(&zs, Z_NO_FLUSH);
  } while (rc == Z_OK);
  out.resize(zs.total_out);
  inflateEnd(&zs);
  return rc == Z_STREAM_END && zs.avail_in == 0;
}

// Sets an environment variable for one scope.
struct EnvGuard {
  std::string name;
  bool had;
  std::string old;
  EnvGuard(const char* n, const char* value) : name(n) {
    const char* o = std::getenv(n);
    had = o != nullptr;
    if (had) old = o;
    if (value) {
      setenv(n, value, 1);
    } else {
      unsetenv(n);
    }
  }
  ~EnvGuard() {
    if (had) {
      setenv(name.c_str(), old.c_str(), 1);
    } else {
      unsetenv(name.c_str());
    }
  }
};

}  // namespace quorin_test
