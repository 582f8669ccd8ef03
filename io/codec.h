// The compression services the volume formats use, on top of the deflate library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "quorin/deflux.hpp"

namespace velor::io_detail {

// Decodes a gzip input no further than its first `declared` bytes need (the block may
// hold a little more); `more` tells whether the stream holds bytes past them, which are
// not checked. The bytes before `skip` are not needed: a long run of them is dropped as it
// is decoded, and the block's first byte is decoded byte `first` (at most `skip`). Throws
// "gzip decode failed (corrupt stream)" when it breaks before `declared`.
quorin::zlib::Buffer gzip_decode_declared(const uint8_t* data, size_t n, uint64_t declared, uint64_t skip,
                                          bool& more, uint64_t& first);
// The first decoded bytes of a gzip input, at most `cap`, into dst; returns how many
// it got (fewer for a shorter or broken stream, which gzip_decode_declared then reports).
size_t gzip_decode_prefix(const uint8_t* data, size_t n, uint8_t* dst, size_t cap);
// Decodes one zlib stream of exactly `expected` bytes (at least 1); throws "zlib decode
// failed (corrupt, or not <expected> bytes)".
std::vector<uint8_t> zlib_decode(const uint8_t* data, size_t n, uint64_t expected);
// Decodes one zlib stream of any size up to `ceiling`; throws "zlib decode failed (corrupt
// stream)", or "zlib decode failed (output exceeds <ceiling> bytes)".
std::vector<uint8_t> zlib_decode_any(const uint8_t* data, size_t n, uint64_t ceiling);
// One gzip stream at level 6 (DEFLUX_LEVEL and DEFLUX_THREADS override).
std::vector<uint8_t> gzip_encode(const uint8_t* data, size_t n);
// The same over n bytes that `bytes` supplies chunk by chunk (called from several
// threads at once with disjoint ranges), without the whole input in memory; the same
// stream bytes as gzip_encode of that input. Throws "deflux: compression failed".
quorin::zlib::Buffer gzip_encode_from(uint64_t n, const quorin::zlib::Producer& bytes);
// One zlib stream of 4 MiB chunks compressed in parallel, level and threads
// from DEFLUX_LEVEL / DEFLUX_THREADS (else 6 and all hardware threads).
std::vector<uint8_t> zlib_encode(const uint8_t* data, size_t n);
std::string base64_encode(const uint8_t* data, size_t n);
std::vector<uint8_t> base64_decode(const std::string& text);

}  // namespace velor::io_detail
