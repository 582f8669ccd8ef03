// Whole-file reads and writes with every failure reported; writes replace their target whole.
#include "io/file_bytes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>

#include "io/huge_pages.h"
#include "io/temp_files.h"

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

namespace {

// The file a write to `path` replaces: the end of its symbolic links, else the path itself.
std::string final_target(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
  char* real = ::realpath(path.c_str(), nullptr);
  if (real == nullptr) return path;
  std::string target(real);
  std::free(real);
  return target;
}

// Creates the temporary exclusively; a leftover of the same name can only be
// a dead process's (the name holds this host and process id), so it goes.
int create_exclusive(const std::string& path) {
  const int flags = O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW;
  int fd = ::open(path.c_str(), flags, 0666);
  if (fd < 0 && errno == EEXIST && ::unlink(path.c_str()) == 0) fd = ::open(path.c_str(), flags, 0666);
  return fd;
}

bool write_all(int fd, const uint8_t* bytes, size_t size) {
  size_t done = 0;
  while (done < size) {
    const ssize_t w = ::write(fd, bytes + done, size - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    done += static_cast<size_t>(w);
  }
  return true;
}

// Writes to a device or a pipe (/dev/null, /dev/stdout) in place: there is no file to replace.
void write_in_place(const std::string& target, const uint8_t* bytes, size_t size,
                    const std::string& open_error, const std::string& write_error) {
  const int fd = ::open(target.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) throw std::runtime_error(open_error);
  const bool wrote = write_all(fd, bytes, size);
  if (::close(fd) != 0 || !wrote) throw std::runtime_error(write_error);
}

}  // namespace

void write_whole_file(const std::string& path, const uint8_t* bytes, size_t size,
                      const std::string& open_error, const std::string& write_error) {
  const std::string target = final_target(path);
  struct stat old {};
  const bool exists = ::stat(target.c_str(), &old) == 0;
  if (exists && !S_ISREG(old.st_mode)) {
    write_in_place(target, bytes, size, open_error, write_error);
    return;
  }
  // A file this user may not write stays as it is, as it would for a plain open.
  if (exists && ::access(target.c_str(), W_OK) != 0) throw std::runtime_error(open_error);
  CleanupPath tmp(part_name(target));
  const int fd = create_exclusive(tmp.path());
  if (fd < 0) {
    tmp.keep();
    throw std::runtime_error(open_error);
  }
  // A replaced file keeps its permission bits; a new one gets 0666 under the umask.
  if (exists) (void)::fchmod(fd, old.st_mode & 0777);
  const bool wrote = write_all(fd, bytes, size);
  const bool closed = ::close(fd) == 0;
  if (!wrote || !closed || ::rename(tmp.path().c_str(), target.c_str()) != 0) {
    tmp.remove();
    throw std::runtime_error(write_error);
  }
  tmp.keep();
}

}  // namespace velor::io_detail
