// The optional system zlib, opened at run time, and the one engine choice every call site uses.
#pragma once

#include <dlfcn.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "quorin/buffer.hpp"

namespace quorin {
namespace zlib {
namespace detail {

// The 64-bit layout of zlib 1.x's stream record (112 bytes on x86-64).
struct ZStream {
  const uint8_t* next_in;
  uint32_t avail_in;
  unsigned long total_in;
  uint8_t* next_out;
  uint32_t avail_out;
  unsigned long total_out;
  const char* msg;
  void* state;
  void* zalloc;
  void* zfree;
  void* opaque;
  int data_type;
  unsigned long adler;
  unsigned long reserved;
};
static_assert(sizeof(ZStream) == 112, "zlib stream record must have the 64-bit layout");

constexpr int kZOk = 0, kZStreamEnd = 1, kZBufError = -5;
constexpr int kZNoFlush = 0, kZFullFlush = 3, kZBlock = 5;

struct LibzApi {
  const char* (*zlibVersion)();
  int (*deflateInit2_)(ZStream*, int, int, int, int, int, const char*, int);
  int (*deflate)(ZStream*, int);
  int (*deflateEnd)(ZStream*);
  int (*deflateReset)(ZStream*);
  unsigned long (*deflateBound)(ZStream*, unsigned long);
  int (*inflateInit2_)(ZStream*, int, const char*, int);
  int (*inflate)(ZStream*, int);
  int (*inflateEnd)(ZStream*);
  int (*inflateSetDictionary)(ZStream*, const uint8_t*, uint32_t);
  int (*inflatePrime)(ZStream*, int, int);
  void* handle;
  bool loaded;
  std::string version;
  std::string error;
};

// The process-wide record; loads nothing.
inline LibzApi& libz() {
  static LibzApi api{};
  return api;
}

// Library names tried in order, null-terminated.
inline const char* const* libz_names() {
  static const char* const names[] = {"libz.so.1", "libz.so", nullptr};
  return names;
}

// Fills api from the first of names that opens (the loader's real work, without the
// once-per-process guard).
inline void libz_load_now(LibzApi& api, const char* const* names) {
  for (const char* const* n = names; *n && !api.handle; ++n) api.handle = dlopen(*n, RTLD_LAZY);
  if (!api.handle) {
    api.error = "no system zlib";
    return;
  }
  struct Entry {
    const char* name;
    void** slot;
  };
  const Entry entries[] = {
      {"zlibVersion", reinterpret_cast<void**>(&api.zlibVersion)},
      {"deflateInit2_", reinterpret_cast<void**>(&api.deflateInit2_)},
      {"deflate", reinterpret_cast<void**>(&api.deflate)},
      {"deflateEnd", reinterpret_cast<void**>(&api.deflateEnd)},
      {"deflateReset", reinterpret_cast<void**>(&api.deflateReset)},
      {"deflateBound", reinterpret_cast<void**>(&api.deflateBound)},
      {"inflateInit2_", reinterpret_cast<void**>(&api.inflateInit2_)},
      {"inflate", reinterpret_cast<void**>(&api.inflate)},
      {"inflateEnd", reinterpret_cast<void**>(&api.inflateEnd)},
      {"inflateSetDictionary", reinterpret_cast<void**>(&api.inflateSetDictionary)},
      {"inflatePrime", reinterpret_cast<void**>(&api.inflatePrime)},
  };
  std::string missing;
  for (const Entry& e : entries) {
    *e.slot = dlsym(api.handle, e.name);
    if (!*e.slot) missing += (missing.empty() ? "" : ", ") + std::string(e.name);
  }
  if (!missing.empty()) {
    api.error = "the system zlib lacks " + missing;
    return;
  }
  const char* v = api.zlibVersion();
  std::string text = v ? v : "?";
  if (text.empty() || text[0] != '1') {
    api.error = "system zlib version " + text + " is not 1.x";
    return;
  }
  api.version = text;
  api.loaded = true;
}

// Loads the system zlib once per process.
inline void libz_load() {
  static std::once_flag once;
  std::call_once(once, [] { libz_load_now(libz(), libz_names()); });
}

// True when QUOR_NO_LIBZ forbids the system zlib (set, non-empty, not exactly "0").
inline bool libz_forbidden() {
  const char* v = std::getenv("QUOR_NO_LIBZ");
  return v && *v && std::strcmp(v, "0") != 0;
}

// The engine a call runs on: Engine::builtin or Engine::system_zlib.
inline Engine resolve_engine(Engine requested) {
  if (requested == Engine::builtin || libz_forbidden()) return Engine::builtin;
  libz_load();
  return libz().loaded ? Engine::system_zlib : Engine::builtin;
}

// The compressor's per-worker system-zlib stream.
struct LibzDeflater {
  ZStream strm;
  bool initialised;
};
struct LibzDeflaterDelete {
  void operator()(LibzDeflater* d) const {
    if (d->initialised) libz().deflateEnd(&d->strm);
    delete d;
  }
};
using LibzDeflaterPtr = std::unique_ptr<LibzDeflater, LibzDeflaterDelete>;

}  // namespace detail
}  // namespace zlib
}  // namespace quorin
