// Compression services of the volume formats, through the deflux front end.
#include "io/codec.h"

#include <stdexcept>

#include "quorin/deflux.hpp"

namespace velor::io_detail {

namespace qz = quorin::zlib;

// The Format argument selects gzip framing, and the "gzip" label goes into the thrown error text.
qz::Buffer gzip_decode_declared(const uint8_t* data, size_t n, uint64_t declared, uint64_t skip, bool& more,
                                uint64_t& first) {
  return deflux::detail::inflate_declared(data, n, declared, skip, qz::Format::gzip, "gzip", more, first);
}

size_t gzip_decode_prefix(const uint8_t* data, size_t n, uint8_t* dst, size_t cap) {
  return deflux::detail::inflate_prefix(data, n, dst, cap, qz::Format::gzip);
}

// Unlike zlib_decode_any, the exact size must be known in advance.
std::vector<uint8_t> zlib_decode(const uint8_t* data, size_t n, uint64_t expected) {
  return deflux::detail::inflate(data, n, expected, qz::Format::zlib, "zlib");
}

std::vector<uint8_t> zlib_decode_any(const uint8_t* data, size_t n, uint64_t ceiling) {
  // The bounded result is copied into an owned vector before returning.
  const qz::Buffer b = deflux::detail::inflate_bounded(data, n, ceiling, qz::Format::zlib, "zlib");
  return std::vector<uint8_t>(b.data, b.data + b.size);
}

std::vector<uint8_t> gzip_encode(const uint8_t* data, size_t n) {
  // 6 is the default compression level passed to deflate.
  return deflux::detail::deflate(data, n, qz::Format::gzip, 6);
}

qz::Buffer gzip_encode_from(uint64_t n, const qz::Producer& bytes) {
  qz::Buffer buf;
  // A null data pointer with a producer makes compress_mt pull the n bytes through the producer. A
  // false result becomes an exception.
  if (!qz::compress_mt(nullptr, &bytes, n, buf, deflux::env_options(6), qz::Format::gzip)) {
    throw std::runtime_error("deflux: compression failed");
  }
  return buf;
}

std::vector<uint8_t> zlib_encode(const uint8_t* data, size_t n) {
  qz::Buffer buf;
  // Here the data pointer is given and there is no producer. The output buffer is copied into a
  // vector on return.
  if (!qz::compress_mt(data, nullptr, n, buf, deflux::env_options(6), qz::Format::zlib)) {
    throw std::runtime_error("deflux: compression failed");
  }
  return std::vector<uint8_t>(buf.data, buf.data + buf.size);
}

std::string base64_encode(const uint8_t* data, size_t n) { return deflux::base64_encode(data, n); }

// The string's bytes and length are passed on directly.
std::vector<uint8_t> base64_decode(const std::string& text) {
  return deflux::base64_decode(text.data(), text.size());
}

}  // namespace velor::io_detail
