// Temporary files: exclusive locked creation, a signal-safe registry of the live ones, the lock-based sweep.
#include "io/temp_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <stdexcept>

#include "io/output_target.h"
#include "io/signal_cleanup.h"

namespace velor::io {

namespace {

constexpr size_t kNameMax = 255;
constexpr size_t kHostMax = 64;
// Room kept after a cut file name: ".part-", a host name of up to 64 bytes, "-",
// a process id of up to 10 digits and "-<n>".
constexpr size_t kSuffixRoom = 6 + kHostMax + 1 + 10 + 4;
constexpr int kSlots = 8;
constexpr size_t kPathMax = 4096;
constexpr int kNameTries = 100;
constexpr int kFree = 0, kFilling = 1, kArmed = 2;

// The handler reads these; only lock-free atomics and fixed arrays, no allocation.
struct Slot {
  std::atomic<int> state{kFree};
  char path[kPathMax];
};
Slot g_slots[kSlots];

void remove_registered_paths() {
  for (Slot& s : g_slots) {
    if (s.state.load(std::memory_order_acquire) == kArmed) ::unlink(s.path);
  }
}

// The signals that end korvex remove the live temporaries: set up before the first one is made.
void clean_up_at_signals() {
  static std::once_flag once;
  std::call_once(once, [] {
    set_signal_cleanup(remove_registered_paths);
    install_signal_cleanup();
  });
}

// Whether `c` may stand in a host name as host_tag writes it.
bool host_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_';
}

// A decimal number as std::to_string writes a positive one.
bool decimal(const std::string& s) {
  return !s.empty() && s.size() <= 10 && s[0] != '0' &&
         std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

const std::string& host_tag() {
  static const std::string tag = [] {
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) != 0 || host[0] == '\0') std::strcpy(host, "localhost");
    std::string s;
    for (const char* p = host; *p && s.size() < kHostMax; ++p) s += host_char(*p) ? *p : '_';
    return s;
  }();
  return tag;
}

// Whether `rest`, the text after ".part-" in a name, is "<host>-<pid>" or "<host>-<pid>-<n>".
bool part_suffix(const std::string& rest) {
  const auto host = [](const std::string& h) {
    return !h.empty() && h.size() <= kHostMax && std::all_of(h.begin(), h.end(), host_char);
  };
  const size_t last = rest.rfind('-');
  if (last == std::string::npos || last == 0 || !decimal(rest.substr(last + 1))) return false;
  if (host(rest.substr(0, last))) return true;  // <host>-<pid>
  const size_t pid = rest.rfind('-', last - 1);
  return pid != std::string::npos && decimal(rest.substr(pid + 1, last - pid - 1)) && host(rest.substr(0, pid));
}

// path's folder part with its slash ("" for a bare name) and its file name, cut to fit a suffix.
void split_for_parts(const std::string& path, std::string* folder, std::string* base) {
  const size_t slash = path.rfind('/');
  const size_t at = slash == std::string::npos ? 0 : slash + 1;
  *folder = path.substr(0, at);
  *base = path.substr(at);
  if (base->size() + kSuffixRoom > kNameMax) base->resize(kNameMax - kSuffixRoom);
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

int register_path(const std::string& path) {
  if (path.size() >= kPathMax) return -1;
  for (int i = 0; i < kSlots; ++i) {
    int expected = kFree;
    if (g_slots[i].state.compare_exchange_strong(expected, kFilling)) {
      std::memcpy(g_slots[i].path, path.c_str(), path.size() + 1);
      g_slots[i].state.store(kArmed, std::memory_order_release);
      return i;
    }
  }
  return -1;
}

void release_slot(int slot) {
  if (slot >= 0) g_slots[slot].state.store(kFree, std::memory_order_release);
}

}  // namespace

std::string part_name(const std::string& path) {
  std::string folder, base;
  split_for_parts(path, &folder, &base);
  return folder + base + ".part-" + host_tag() + "-" + std::to_string(static_cast<long>(::getpid()));
}

void sweep_parts(const std::string& folder, const std::string& name) {
  std::string prefix, ignored;
  split_for_parts(name, &ignored, &prefix);
  prefix += ".part-";
  const int dir_fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return;
  DIR* dir = ::fdopendir(dir_fd);
  if (dir == nullptr) {
    ::close(dir_fd);
    return;
  }
  while (const dirent* e = ::readdir(dir)) {
    const std::string n = e->d_name;
    if (n.compare(0, prefix.size(), prefix) != 0 || !part_suffix(n.substr(prefix.size()))) continue;
    struct stat seen {};
    if (::fstatat(dir_fd, n.c_str(), &seen, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(seen.st_mode)) continue;
    const int fd = ::openat(dir_fd, n.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) continue;
    // The lock is free only when its owner has ended; the name must still be the file locked.
    struct stat opened {}, now {};
    if (::fstat(fd, &opened) == 0 && same_file(opened, seen) && ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
        ::fstatat(dir_fd, n.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && same_file(now, opened))
      ::unlinkat(dir_fd, n.c_str(), 0);
    ::close(fd);
  }
  ::closedir(dir);
}

TempFile::TempFile(const std::string& target) {
  clean_up_at_signals();
  const std::string first = part_name(target);
  for (int n = 0; n < kNameTries; ++n) {
    const std::string name = n == 0 ? first : first + "-" + std::to_string(n);
    // A leftover, another's file or a planted link holds the name: never touched.
    struct stat existing {};
    if (::lstat(name.c_str(), &existing) == 0) continue;
    // Registered before it exists, so that a signal at any point after the creation removes it.
    const int slot = register_path(name);
    if (slot < 0) throw std::runtime_error("too many temporary files at once: " + name);
    const int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
    if (fd < 0) {
      const int err = errno;
      release_slot(slot);
      if (err == EEXIST) continue;
      error_ = err;
      return;
    }
    // A sweep may have taken the name between the creation and the lock: then the
    // file is gone (or another one holds the name) and the next name is tried.
    struct stat opened {}, now {};
    if (::flock(fd, LOCK_EX) == 0 && ::fstat(fd, &opened) == 0 && opened.st_nlink > 0 &&
        ::lstat(name.c_str(), &now) == 0 && same_file(now, opened)) {
      path_ = name;
      fd_ = fd;
      slot_ = slot;
      return;
    }
    release_slot(slot);
    ::close(fd);
  }
  error_ = EEXIST;
}

TempFile::~TempFile() { remove(); }

bool TempFile::commit(const std::string& target) {
  if (fd_ < 0 || ::fsync(fd_) != 0) return false;
  {
    SignalsHeld held;
    // The name must still be this file: in a folder others may write, it could have been swapped.
    struct stat opened {}, named {};
    if (::fstat(fd_, &opened) != 0 || ::lstat(path_.c_str(), &named) != 0 || !same_file(opened, named)) {
      errno = ESTALE;
      return false;
    }
    if (::rename(path_.c_str(), target.c_str()) != 0) return false;
    release_slot(slot_);
    slot_ = -1;
  }
  ::close(fd_);
  fd_ = -1;
  // The rename reaches the disk with its folder; a folder that cannot be synced is not an error of the write.
  const int dir_fd = ::open(folder_of(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd >= 0) {
    (void)::fsync(dir_fd);
    ::close(dir_fd);
  }
  return true;
}

void TempFile::remove() {
  if (slot_ >= 0) {
    ::unlink(path_.c_str());
    release_slot(slot_);
    slot_ = -1;
  }
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void remove_live_temporaries() { remove_registered_paths(); }

}  // namespace velor::io
