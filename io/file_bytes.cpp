// Whole-file reads, and the one writer: temporaries renamed over their target, or in place where a rename cannot keep it.
#include "io/file_bytes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <typeinfo>
#include <vector>

#include "io/huge_pages.h"
#include "io/output_target.h"
#include "io/signal_cleanup.h"
#include "io/temp_files.h"

namespace velor::io {

namespace {

std::atomic<void (*)(const char*)> g_notice{nullptr};

constexpr const char* kAclName = "system.posix_acl_access";

// Throws `error` followed by its cause; an empty error stays empty (a read whose failure only decides).
[[noreturn]] void fail_with(const std::string& error, const std::string& cause) {
  throw std::runtime_error(error.empty() ? error : error + ": " + cause);
}

// The cause of a failed open of `path` with the errno `err`: the system's text, or what
// the file is where that says more.
std::string open_cause(const std::string& path, int err) {
  struct stat st {};
  if (err == ENOENT && ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
    return "a dangling link (" + std::string(std::strerror(err)) + ")";
  if (err == ENXIO && ::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) return kind_of(st.st_mode);
  return std::strerror(err);
}

// Refuses the file open at `fd` unless it is a regular file; returns its size.
uint64_t regular_size(int fd, const std::string& read_error) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) fail_with(read_error, std::strerror(errno));
  if (!S_ISREG(st.st_mode)) fail_with(read_error, kind_of(st.st_mode));
  if (st.st_size < 0) fail_with(read_error, "its size is negative");
  return static_cast<uint64_t>(st.st_size);
}

// What a read of len bytes that got `got` (-1: a failed read, its cause in errno) tells.
[[noreturn]] void fail_read(const std::string& read_error, int64_t got) {
  fail_with(read_error, got < 0 ? std::strerror(errno) : "the file is shorter than when it was opened");
}

bool is_mount_point(const std::string& path, const struct stat& st) {
  struct statx sx {};
  if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS, &sx) == 0 &&
      (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0)
    return (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
  struct stat parent {};
  return ::stat(folder_of(path).c_str(), &parent) == 0 && parent.st_dev != st.st_dev;
}

bool folder_takes_files(const std::string& path) {
  return ::faccessat(AT_FDCWD, folder_of(path).c_str(), W_OK | X_OK, AT_EACCESS) == 0;
}

// Why a rename over the existing regular file `target` would change what it is, or "".
std::string why_not_replaced(const std::string& target, const struct stat& st) {
  if (is_mount_point(target, st)) return "it is a mount point";
  if (st.st_nlink > 1) return "it has " + std::to_string(st.st_nlink) + " hard links";
  if (st.st_uid != ::geteuid()) return "it belongs to another user";
  if (!folder_takes_files(target)) return "its folder takes no new file";
  return "";
}

mode_t umask_bits() {
  static const mode_t bits = [] {
    if (FILE* f = std::fopen("/proc/self/status", "re")) {
      char line[256];
      unsigned value = 0;
      bool found = false;
      while (!found && std::fgets(line, sizeof line, f)) found = std::sscanf(line, "Umask: %o", &value) == 1;
      std::fclose(f);
      if (found) return static_cast<mode_t>(value);
    }
    const mode_t old = ::umask(022);
    ::umask(old);
    return old;
  }();
  return bits;
}

// 0 when every byte was written, else the errno.
int write_all(int fd, const uint8_t* bytes, size_t size) {
  size_t done = 0;
  while (done < size) {
    const ssize_t w = ::write(fd, bytes + done, size - done);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return errno;
    if (w == 0) return EIO;
    done += static_cast<size_t>(w);
  }
  return 0;
}

// Throws write_error with the cause of `err`; `rewritten` when the target had been truncated for an in-place rewrite.
[[noreturn]] void fail_write(const std::string& write_error, int err, bool rewritten = false) {
  // A pipe whose reader left ends korvex as the signal's default action would.
  if (err == EPIPE && pipe_signal_handled()) end_by_signal(SIGPIPE);
  std::string why = write_error + ": " + (err == EFBIG ? "file size limit exceeded" : std::strerror(err));
  if (rewritten) why += "; the file was being rewritten in place, and its old content is lost";
  throw std::runtime_error(why);
}

void notify(const std::string& line) {
  if (auto* notice = g_notice.load()) notice(line.c_str());
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Writes through the descriptor the path names, from its offset (its end when it appends).
void write_to_descriptor(const WritePlan& plan, const uint8_t* bytes, size_t size, const std::string& write_error) {
  int err = write_all(plan.descriptor, bytes, size);
  if (err == 0 && ::fsync(plan.descriptor) != 0) err = errno;
  if (err != 0) fail_write(write_error, err);
}

// Writes the target where it is: a device, a pipe, or a regular file rewritten (after the notice).
void write_in_place(const WritePlan& plan, const uint8_t* bytes, size_t size, const std::string& open_error,
                    const std::string& write_error) {
  if (plan.kind == WritePlan::Kind::descriptor) return write_to_descriptor(plan, bytes, size, write_error);
  const bool regular = plan.kind != WritePlan::Kind::stream;
  if (regular) notify("writing " + plan.target + " in place (" + plan.note + "); the write is not atomic");
  // The name itself is opened, never a link put there since the plan; a target
  // reached only through a link (/dev/stdout) is opened through it. Without
  // O_NONBLOCK a named pipe with no reader would wait forever.
  const int fd = ::open(plan.target.c_str(),
                        O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | (plan.through_link ? 0 : O_NOFOLLOW));
  if (fd < 0) {
    if (errno == ENXIO && S_ISFIFO(plan.old.st_mode))
      throw std::runtime_error(open_error + " (a named pipe with no reader)");
    fail_with(open_error, std::strerror(errno));
  }
  // What was opened must be the file planned, and a regular file still when one was planned.
  struct stat opened {};
  if (::fstat(fd, &opened) != 0 || !same_file(opened, plan.old) || (regular && !S_ISREG(opened.st_mode))) {
    ::close(fd);
    throw std::runtime_error(open_error + " (it was replaced after it was checked)");
  }
  const int flags = ::fcntl(fd, F_GETFL);
  int err = (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) ? errno : 0;
  if (err == 0 && regular && ::ftruncate(fd, 0) != 0) err = errno;
  const bool rewritten = regular && err == 0;
  if (err == 0) err = write_all(fd, bytes, size);
  if (err == 0 && regular && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && err == 0 && errno != EINTR) err = errno;
  if (err != 0) fail_write(write_error, err, rewritten);
}

// Gives the complete temporary what the replaced file has (group, mode bits, access
// list) or, for a new file, 0666 under the umask; the reason when it cannot.
std::string take_attributes(int fd, const WritePlan& plan) {
  if (plan.kind != WritePlan::Kind::replace)
    return ::fchmod(fd, 0666 & ~umask_bits()) == 0 ? "" : "its mode cannot be set";
  struct stat mine {};
  if (::fstat(fd, &mine) != 0) return "its group cannot be kept";
  if (mine.st_gid != plan.old.st_gid && ::fchown(fd, static_cast<uid_t>(-1), plan.old.st_gid) != 0)
    return "its group cannot be kept";
  const mode_t mode = plan.old.st_mode & 07777;
  // A bit the kernel drops without an error (setgid outside one's groups) shows in fstat.
  if (::fchmod(fd, mode) != 0 || ::fstat(fd, &mine) != 0 || (mine.st_mode & 07777) != mode)
    return "its mode bits cannot be kept";
  const ssize_t n = ::lgetxattr(plan.target.c_str(), kAclName, nullptr, 0);
  if (n > 0) {
    std::vector<char> acl(static_cast<size_t>(n));
    const ssize_t got = ::lgetxattr(plan.target.c_str(), kAclName, acl.data(), acl.size());
    if (got < 0 || ::fsetxattr(fd, kAclName, acl.data(), static_cast<size_t>(got), 0) != 0)
      return "its access list cannot be copied";
  }
  return "";
}

// The temporary is complete: it takes the target's attributes and is renamed over
// it, or, where that cannot keep the target, the bytes go in place.
void finish(TempFile& tmp, WritePlan plan, const uint8_t* bytes, size_t size, const std::string& open_error,
            const std::string& write_error) {
  plan.note = take_attributes(tmp.fd(), plan);
  if (plan.note.empty()) {
    if (tmp.commit(plan.target)) return;
    const int err = errno;
    if (err != EBUSY && err != EXDEV) {
      tmp.remove();
      fail_write(write_error, err);
    }
    plan.note = "it is a mount point";
  }
  tmp.remove();
  plan.kind = WritePlan::Kind::in_place;
  write_in_place(plan, bytes, size, open_error, write_error);
}

// Reads at most len bytes at off into dst; fewer only at the end of the file. -1 when a
// read fails.
int64_t pread_all(int fd, uint64_t off, uint64_t len, uint8_t* dst) {
  uint64_t got = 0;
  while (got < len) {
    const ssize_t r = ::pread(fd, dst + got, len - got, static_cast<off_t>(off + got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    if (r == 0) break;
    got += static_cast<uint64_t>(r);
  }
  return static_cast<int64_t>(got);
}

}  // namespace

std::string kind_of(mode_t mode) {
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISFIFO(mode)) return "a named pipe";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a regular file";
}

std::vector<uint8_t> read_whole_fd(int fd, const std::string& read_error) {
  std::vector<uint8_t> bytes;
  resize_huge<uint8_t>(bytes, static_cast<size_t>(regular_size(fd, read_error)));
  const int64_t got = pread_all(fd, 0, bytes.size(), bytes.data());
  if (got != static_cast<int64_t>(bytes.size())) fail_read(read_error, got);
  return bytes;
}

std::vector<uint8_t> read_whole_file_under_link_rule(const std::string& path, const std::string& open_error,
                                                     const std::string& read_error, bool* refused) {
  std::string refusal;
  // Non-blocking, so a named pipe without a writer is refused instead of waited on.
  const int fd = open_under_link_rule(path, O_RDONLY | O_NONBLOCK, &refusal);
  if (refused) *refused = !refusal.empty();
  if (fd < 0) fail_with(open_error, refusal.empty() ? open_cause(path, errno) : refusal);
  try {
    std::vector<uint8_t> bytes = read_whole_fd(fd, read_error);
    ::close(fd);
    return bytes;
  } catch (...) {
    ::close(fd);
    throw;
  }
}

namespace {

// Whether `message` names `path` already: the path stands in it as a word of its own.
bool names_file(const std::string& message, const std::string& path) {
  if (path.empty()) return true;
  for (size_t at = message.find(path); at != std::string::npos; at = message.find(path, at + 1)) {
    const size_t end = at + path.size();
    const bool starts = at == 0 || message[at - 1] == ' ' || message[at - 1] == '(';
    if (starts && (end == message.size() || std::string(":;) ").find(message[end]) != std::string::npos)) return true;
  }
  return false;
}

}  // namespace

void rethrow_naming(const std::string& path) {
  try {
    throw;
  } catch (const std::runtime_error& e) {
    if (typeid(e) != typeid(std::runtime_error) || names_file(e.what(), path)) throw;
    throw std::runtime_error(std::string(e.what()) + ": " + path);
  }
}

InputFile::InputFile(const std::string& path, const std::string& open_error, const std::string& read_error)
    : read_error_(read_error) {
  // Non-blocking open, so a named pipe without a writer is refused instead of waited on.
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd_ < 0) fail_with(open_error, open_cause(path, errno));
  try {
    size_ = regular_size(fd_, read_error);
  } catch (...) {
    ::close(fd_);
    throw;
  }
}

InputFile::~InputFile() { ::close(fd_); }

uint64_t InputFile::read_some(uint64_t off, uint64_t len, uint8_t* dst) const {
  const int64_t got = pread_all(fd_, off, len, dst);
  if (got < 0) fail_read(read_error_, got);
  return static_cast<uint64_t>(got);
}

void InputFile::read(uint64_t off, uint64_t len, uint8_t* dst) const {
  if (read_some(off, len, dst) != len) fail_read(read_error_, 0);
}

std::vector<uint8_t> InputFile::read_all() const {
  std::vector<uint8_t> bytes;
  resize_huge<uint8_t>(bytes, static_cast<size_t>(size_));
  read(0, bytes.size(), bytes.data());
  return bytes;
}

std::vector<uint8_t> read_whole_file(const std::string& path, const std::string& open_error,
                                     const std::string& read_error) {
  return InputFile(path, open_error, read_error).read_all();
}

WritePlan plan_write(const std::string& path, Links links) {
  WritePlan plan;
  const OutputTarget found = find_target(path, links == Links::follow);
  plan.target = found.path;
  plan.error = found.problem;
  if (!plan.error.empty()) return plan;
  if (found.descriptor >= 0) {
    plan.kind = WritePlan::Kind::descriptor;
    plan.descriptor = found.descriptor;
    if (::fstat(plan.descriptor, &plan.old) != 0) plan.old = {};
    return plan;
  }
  // A target found with its links followed is a link only where the kernel follows it at the open.
  if (::lstat(plan.target.c_str(), &plan.old) != 0) {
    plan.old = {};
    return plan;
  }
  plan.through_link = links == Links::follow && S_ISLNK(plan.old.st_mode);
  if (plan.through_link && ::stat(plan.target.c_str(), &plan.old) != 0) {
    plan.old = {};
    return plan;
  }
  if (S_ISLNK(plan.old.st_mode)) {
    // A link left in place by Links::replace is renamed over like a missing file.
    plan.old = {};
  } else if (!S_ISREG(plan.old.st_mode)) {
    plan.kind = WritePlan::Kind::stream;
  } else if (plan.through_link) {
    // The file is reached only through the link: it cannot be renamed over.
    plan.kind = WritePlan::Kind::in_place;
    plan.note = "it is reached through a link that names no file";
  } else {
    plan.note = why_not_replaced(plan.target, plan.old);
    plan.kind = plan.note.empty() ? WritePlan::Kind::replace : WritePlan::Kind::in_place;
  }
  return plan;
}

void write_whole_file(const std::string& path, const uint8_t* bytes, size_t size, const std::string& open_error,
                      const std::string& write_error, Links links) {
  WritePlan plan = plan_write(path, links);
  if (!plan.error.empty()) fail_with(open_error, plan.error);
  if (plan.kind != WritePlan::Kind::create && plan.kind != WritePlan::Kind::replace) {
    write_in_place(plan, bytes, size, open_error, write_error);
    return;
  }
  // Temporaries of this target that runs killed outright left behind.
  sweep_parts(folder_of(plan.target), plan.target.substr(plan.target.rfind('/') + 1));
  TempFile tmp(plan.target);
  if (!tmp.ok()) {
    const int err = tmp.error();
    // The folder refuses a new file that the access check allowed, while the file itself is writable.
    if (plan.kind == WritePlan::Kind::replace && (err == EACCES || err == EPERM || err == EROFS)) {
      plan.kind = WritePlan::Kind::in_place;
      plan.note = "its folder takes no new file";
      write_in_place(plan, bytes, size, open_error, write_error);
      return;
    }
    fail_with(open_error, std::strerror(err));
  }
  if (const int err = write_all(tmp.fd(), bytes, size)) {
    tmp.remove();
    fail_write(write_error, err);
  }
  finish(tmp, std::move(plan), bytes, size, open_error, write_error);
}

bool store_whole_file(const char* path, const void* data, size_t size) {
  try {
    write_whole_file(path, static_cast<const uint8_t*>(data), size, "", "", Links::replace);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

void commit_whole_file(TempFile& tmp, const std::string& path, const uint8_t* bytes, size_t size,
                       const std::string& open_error, const std::string& write_error, Links links) {
  WritePlan plan = plan_write(path, links);
  struct stat target_folder {}, tmp_folder {};
  const bool beside = ::stat(folder_of(plan.target).c_str(), &target_folder) == 0 &&
                      ::stat(folder_of(tmp.path()).c_str(), &tmp_folder) == 0 && same_file(target_folder, tmp_folder);
  if (!plan.error.empty() || !beside) {
    tmp.remove();
    fail_with(open_error, plan.error.empty() ? "its folder changed while it was being written" : plan.error);
  }
  if (plan.kind != WritePlan::Kind::create && plan.kind != WritePlan::Kind::replace) {
    tmp.remove();
    write_in_place(plan, bytes, size, open_error, write_error);
    return;
  }
  finish(tmp, std::move(plan), bytes, size, open_error, write_error);
}

void set_write_notice(void (*notice)(const char* line)) { g_notice.store(notice); }

}  // namespace velor::io
