// Output targets: the end of a link chain, and the checks that a write there can succeed.
#include "io/output_target.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace velor::io_detail {

namespace {

constexpr int kMaxLinks = 40;

// The length of the longest name between slashes.
size_t longest_name(const std::string& path) {
  size_t longest = 0, start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    longest = std::max(longest, end - start);
    start = end + 1;
  }
  return longest;
}

// Why the text of `path` is not one the system takes, or "".
std::string length_problem(const std::string& path) {
  if (path.size() >= PATH_MAX)
    return "the path is " + std::to_string(path.size()) + " bytes long (at most " +
           std::to_string(PATH_MAX - 1) + ")";
  const size_t longest = longest_name(path);
  if (longest > NAME_MAX)
    return "a name in the path is " + std::to_string(longest) + " bytes long (at most " +
           std::to_string(NAME_MAX) + ")";
  return "";
}

bool may_write(const std::string& path, int mode) {
  return ::faccessat(AT_FDCWD, path.c_str(), mode, AT_EACCESS) == 0;
}

std::string errno_text() { return std::strerror(errno); }

}  // namespace

std::string folder_of(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string target_problem(const std::string& target) {
  if (const std::string why = length_problem(target); !why.empty()) return why;
  struct stat st {};
  if (::stat(target.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return "it is a folder";
    if (S_ISSOCK(st.st_mode)) return "it is a socket";
    if (!may_write(target, W_OK)) return "the file is not writable (" + errno_text() + ")";
    return "";
  }
  if (errno != ENOENT && errno != ENOTDIR) return errno_text();
  if (!target.empty() && target.back() == '/') return "it names a folder";
  const std::string folder = folder_of(target);
  if (::stat(folder.c_str(), &st) != 0) {
    if (errno == ENOENT) return "folder " + folder + " does not exist";
    if (errno == ENOTDIR) return folder + " is not a folder";
    return "folder " + folder + ": " + errno_text();
  }
  if (!S_ISDIR(st.st_mode)) return folder + " is not a folder";
  if (!may_write(folder, W_OK | X_OK))
    return "folder " + folder + " takes no new file (" + errno_text() + ")";
  return "";
}

std::string write_target(const std::string& path) {
  // A device or a pipe is written through the path itself: the links of /dev/stdout
  // end in /proc texts such as "pipe:[1234]" that name no file.
  struct stat end {};
  const bool reachable = ::stat(path.c_str(), &end) == 0;
  if (reachable && !S_ISREG(end.st_mode) && !S_ISDIR(end.st_mode)) return path;
  std::string at = path;
  for (int links = 0; links < kMaxLinks; ++links) {
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return at;
    std::vector<char> text(static_cast<size_t>(st.st_size > 0 ? st.st_size : PATH_MAX) + 1);
    const ssize_t n = ::readlink(at.c_str(), text.data(), text.size());
    if (n <= 0 || static_cast<size_t>(n) >= text.size()) return at;
    std::string next(text.data(), static_cast<size_t>(n));
    if (next[0] != '/') {
      const size_t slash = at.find_last_of('/');
      if (slash != std::string::npos) next = at.substr(0, slash + 1) + next;
    }
    at = next;
    // A link the kernel follows to a file its text does not name (/proc/self/fd/N of a
    // deleted file): the path itself.
    if (reachable && ::lstat(at.c_str(), &st) != 0) return path;
  }
  return at;
}

void check_output_writable(const std::string& path) {
  std::string why = length_problem(path);
  std::string shown = path;
  if (why.empty()) {
    const std::string target = write_target(path);
    if (target != path) shown += " (a link to " + target + ")";
    why = target_problem(target);
  }
  if (!why.empty()) throw std::runtime_error("cannot write " + shown + ": " + why);
}

}  // namespace velor::io_detail
