// Output targets: the links of a path followed under the protected-links rule, and the checks that a write there can succeed.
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

namespace velor::io {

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

// Why nothing can be written at `target`, a path whose links are followed, or "".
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

// `name` in `folder`, where "" stands for the working folder.
std::string joined(const std::string& folder, const std::string& name) {
  if (folder.empty()) return name;
  return folder.back() == '/' ? folder + name : folder + "/" + name;
}

// The folder above `folder`, a path of folders without links.
std::string above(const std::string& folder) {
  if (folder == "/") return folder;
  const size_t slash = folder.find_last_of('/');
  const std::string last = slash == std::string::npos ? folder : folder.substr(slash + 1);
  if (folder.empty() || last == "..") return joined(folder, "..");
  if (slash == std::string::npos) return "";
  return slash == 0 ? "/" : folder.substr(0, slash);
}

// Adds the names of `text` to `pending`, a stack whose top is the next name to walk.
void push_names(const std::string& text, std::vector<std::string>& pending) {
  std::vector<std::string> names;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('/', start);
    if (end == std::string::npos) end = text.size();
    const std::string name = text.substr(start, end - start);
    if (!name.empty() && name != ".") names.push_back(name);
    start = end + 1;
  }
  pending.insert(pending.end(), names.rbegin(), names.rend());
}

// Whether the kernel's protected-links rule lets this process follow the link
// (`link`, its lstat) that sits in `folder`.
bool may_follow(const struct stat& link, const std::string& folder) {
  if (link.st_uid == ::geteuid()) return true;
  struct stat f {};
  if (::stat(folder.empty() ? "." : folder.c_str(), &f) != 0) return false;
  if ((f.st_mode & (S_ISVTX | S_IWOTH)) != (S_ISVTX | S_IWOTH)) return true;
  return f.st_uid == link.st_uid;
}

// The descriptor that `name` in `folder` stands for when `folder` is this process's
// descriptor folder (/proc/<pid>/fd or /proc/<pid>/task/<tid>/fd), else -1.
int own_descriptor(const std::string& folder, const std::string& name) {
  const auto digits = [](const std::string& s) {
    return !s.empty() && s.size() <= 9 && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  const std::string own = "/proc/" + std::to_string(static_cast<long>(::getpid()));
  if (!digits(name) || folder.compare(0, own.size(), own) != 0) return -1;
  const std::string rest = folder.substr(own.size());
  const std::string task = "/task/";
  const bool thread = rest.compare(0, task.size(), task) == 0 && rest.size() > task.size() + 3 &&
                      rest.compare(rest.size() - 3, 3, "/fd") == 0 &&
                      digits(rest.substr(task.size(), rest.size() - task.size() - 3));
  return rest == "/fd" || thread ? std::stoi(name) : -1;
}

// The target of a path that names this process's descriptor `fd`.
OutputTarget descriptor_target(const std::string& path, int fd) {
  OutputTarget t;
  t.path = path;
  t.linked = true;
  const int flags = ::fcntl(fd, F_GETFL);
  struct stat st {};
  if (flags < 0 || ::fstat(fd, &st) != 0) {
    t.problem = "descriptor " + std::to_string(fd) + " is not open";
  } else if (!S_ISREG(st.st_mode)) {
    t.problem = target_problem(path);  // a device or a pipe is opened again through the path
  } else if ((flags & O_ACCMODE) == O_RDONLY) {
    t.problem = "descriptor " + std::to_string(fd) + " is open only for reading";
  } else {
    t.descriptor = fd;
  }
  return t;
}

std::string refused_link(const std::string& link, const std::string& folder) {
  return link + " is a symbolic link owned by another user in the sticky world-writable folder " +
         (folder.empty() ? "." : folder) + " (the kernel's protected-links rule refuses to follow it)";
}

}  // namespace

std::string folder_of(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

OutputTarget find_target(const std::string& path, bool follow_last) {
  OutputTarget t;
  t.path = path;
  if (t.problem = length_problem(path); !t.problem.empty()) return t;
  std::vector<std::string> pending;
  push_names(path, pending);
  // The folders walked so far: existing folders, no link among them.
  std::string at = !path.empty() && path[0] == '/' ? "/" : "";
  int links = 0;
  while (!pending.empty()) {
    const std::string name = pending.back();
    pending.pop_back();
    if (name == "..") {
      at = above(at);
      continue;
    }
    if (pending.empty() && follow_last) {
      if (const int fd = own_descriptor(at, name); fd >= 0) return descriptor_target(path, fd);
    }
    const std::string next = joined(at, name);
    struct stat st {};
    const bool found = ::lstat(next.c_str(), &st) == 0;
    if (!found || !S_ISLNK(st.st_mode) || (pending.empty() && !follow_last)) {
      at = next;
      // A name that is missing or no folder ends the walk; the rest is kept as it is.
      if (!pending.empty() && (!found || !S_ISDIR(st.st_mode))) {
        for (auto it = pending.rbegin(); it != pending.rend(); ++it) at = joined(at, *it);
        break;
      }
      continue;
    }
    if (!may_follow(st, at)) {
      t.refused = true;
      t.problem = refused_link(links == 0 && pending.empty() ? "it" : next, at);
      return t;
    }
    if (++links > kMaxLinks) {
      t.problem = std::strerror(ELOOP);
      return t;
    }
    // The size of a /proc link says nothing of its text's length.
    std::vector<char> text(std::max<size_t>(static_cast<size_t>(st.st_size), PATH_MAX) + 1);
    const ssize_t n = ::readlink(next.c_str(), text.data(), text.size());
    if (n <= 0 || static_cast<size_t>(n) >= text.size()) {
      t.problem = "cannot read the symbolic link " + next;
      return t;
    }
    if (text[0] == '/') at = "/";
    push_names(std::string(text.data(), static_cast<size_t>(n)), pending);
  }
  if (at.empty()) at = ".";
  if (path.size() > 1 && path.back() == '/' && at.back() != '/') at += '/';
  t.linked = links > 0;
  t.path = at;
  // A /proc link whose text names no file the kernel reaches (another process's pipe,
  // a deleted file): the kernel follows it at the open.
  struct stat st {};
  if (t.linked && ::lstat(at.c_str(), &st) != 0 && ::stat(path.c_str(), &st) == 0) t.path = path;
  t.problem = target_problem(t.path);
  return t;
}

void check_output_writable(const std::string& path) {
  const OutputTarget t = find_target(path);
  if (t.problem.empty()) return;
  const bool shown = t.linked && t.descriptor < 0 && t.path != path;
  throw std::runtime_error("cannot write " + path + (shown ? " (a link to " + t.path + ")" : "") + ": " +
                           t.problem);
}

}  // namespace velor::io
