// Whole-file reads and writes with every failure reported.
#include "io/file_bytes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <stdexcept>

#include "io/huge_pages.h"

namespace velor::io_detail {

std::vector<uint8_t> read_whole_file(const std::string& path, const std::string& open_error,
                                     const std::string& read_error) {
  // Non-blocking open, so a named pipe without a writer is refused instead of waited on.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) throw std::runtime_error(open_error);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0) {
    ::close(fd);
    throw std::runtime_error(read_error);
  }
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    ::close(fd);
    throw std::runtime_error(read_error);
  }
  std::vector<uint8_t> bytes;
  try {
    resize_huge<uint8_t>(bytes, static_cast<size_t>(st.st_size));
  } catch (...) {
    ::close(fd);
    throw;
  }
  size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t r = ::read(fd, bytes.data() + got, bytes.size() - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  ::close(fd);
  if (got != bytes.size()) throw std::runtime_error(read_error);
  return bytes;
}

void write_whole_file(const std::string& path, const uint8_t* bytes, size_t size,
                      const std::string& open_error, const std::string& write_error) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) throw std::runtime_error(open_error);
  const bool wrote = size == 0 || std::fwrite(bytes, 1, size, f) == size;
  const bool flushed = std::fflush(f) == 0;
  const bool closed = std::fclose(f) == 0;
  if (!wrote || !flushed || !closed) throw std::runtime_error(write_error);
}

}  // namespace velor::io_detail
