// Compression services of the volume formats; fail clearly until the deflate library is linked.
#include "io/codec.h"

#include <stdexcept>

namespace velor::io_detail {

namespace {
[[noreturn]] void unavailable(const char* what) {
  throw std::runtime_error(std::string(what) + " support is not available in this build");
}
}  // namespace

std::vector<uint8_t> gzip_decode(const uint8_t*, size_t) { unavailable("gzip"); }
std::vector<uint8_t> zlib_decode(const uint8_t*, size_t, uint64_t) { unavailable("zlib"); }
std::vector<uint8_t> gzip_encode(const uint8_t*, size_t) { unavailable("gzip"); }
std::vector<uint8_t> zlib_encode(const uint8_t*, size_t) { unavailable("zlib"); }
std::string base64_encode(const uint8_t*, size_t) { unavailable("base64"); }
std::vector<uint8_t> base64_decode(const std::string&) { unavailable("base64"); }

}  // namespace velor::io_detail
