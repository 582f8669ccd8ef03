// The links of a path followed under the protected-links rule: where a write lands, whether it can be made, and opens that follow no refused link.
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
// (`link`, its lstat) that sits in the folder of stat `folder` (null: it could not be read).
bool may_follow(const struct stat& link, const struct stat* folder) {
  if (link.st_uid == ::geteuid()) return true;
  if (!folder) return false;
  if ((folder->st_mode & (S_ISVTX | S_IWOTH)) != (S_ISVTX | S_IWOTH)) return true;
  return folder->st_uid == link.st_uid;
}

// The text of the link at `link`, a descriptor or a path; false when it cannot be read.
// `size` is its lstat size, which for a /proc link says nothing of the text's length.
bool link_text(int at, const char* link, off_t size, std::string* text) {
  std::vector<char> buf(std::max<size_t>(static_cast<size_t>(size), PATH_MAX) + 1);
  const ssize_t n = ::readlinkat(at, link, buf.data(), buf.size());
  if (n < 0) return false;
  if (n == 0 || static_cast<size_t>(n) >= buf.size()) {
    errno = n == 0 ? ENOENT : ENAMETOOLONG;
    return false;
  }
  text->assign(buf.data(), static_cast<size_t>(n));
  return true;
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

// A descriptor, closed when it is replaced or goes.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() { reset(-1); }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }
  void reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

constexpr int kWalkFlags = O_PATH | O_NOFOLLOW | O_CLOEXEC;

std::string refused_link(const std::string& link, const std::string& folder) {
  return link + " is a symbolic link owned by another user in the sticky world-writable folder " +
         (folder.empty() ? "." : folder) + " (the kernel's protected-links rule refuses to follow it)";
}

// A path walked name by name through open folders (open_under_link_rule).
struct Walk {
  explicit Walk(const std::string& path)
      : at(path[0] == '/' ? "/" : ""), folder(::open(at.empty() ? "." : "/", O_PATH | O_DIRECTORY | O_CLOEXEC)) {
    push_names(path, pending);
  }
  // The folders walked so far, for the messages ("" the working folder), and the last one open.
  std::string at;
  Descriptor folder;
  std::vector<std::string> pending;  // the names still to walk, the next on top
  int links = 0;

  void enter(int fd, const std::string& path) {
    folder.reset(fd);
    at = path;
  }
  // Goes on with the text of the link `name` (open at `fd`, of stat `st`) when the rule lets
  // it be followed; false with errno set, and *refusal the reason for a refused link.
  bool follow(int fd, const struct stat& st, const std::string& name, std::string* refusal) {
    struct stat f {};
    if (!may_follow(st, ::fstat(folder.get(), &f) == 0 ? &f : nullptr)) {
      *refusal = refused_link(joined(at, name), at);
      errno = EACCES;
      return false;
    }
    if (++links > kMaxLinks) {
      errno = ELOOP;
      return false;
    }
    std::string text;
    if (!link_text(fd, "", st.st_size, &text)) return false;
    if (text[0] == '/') enter(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC), "/");
    push_names(text, pending);
    return true;
  }
};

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
    struct stat folder {};
    if (!may_follow(st, ::stat(at.empty() ? "." : at.c_str(), &folder) == 0 ? &folder : nullptr)) {
      t.refused = true;
      t.problem = refused_link(links == 0 && pending.empty() ? "it" : next, at);
      return t;
    }
    if (++links > kMaxLinks) {
      t.problem = std::strerror(ELOOP);
      return t;
    }
    std::string text;
    if (!link_text(AT_FDCWD, next.c_str(), st.st_size, &text)) {
      t.problem = "cannot read the symbolic link " + next;
      return t;
    }
    if (text[0] == '/') at = "/";
    push_names(text, pending);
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

int open_under_link_rule(const std::string& path, int flags, std::string* refusal) {
  refusal->clear();
  if (path.empty()) {
    errno = ENOENT;
    return -1;
  }
  flags |= O_CLOEXEC | O_NOCTTY;
  Walk w(path);
  while (w.folder.get() >= 0 && !w.pending.empty()) {
    const std::string name = w.pending.back();
    w.pending.pop_back();
    const bool last = w.pending.empty();
    if (name == "..") {
      w.enter(::openat(w.folder.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC), above(w.at));
      continue;
    }
    // The kernel takes a descriptor's own file, not the text of its link.
    if (last && own_descriptor(w.at, name) >= 0) return ::openat(w.folder.get(), name.c_str(), flags);
    Descriptor node(::openat(w.folder.get(), name.c_str(), kWalkFlags));
    struct stat st {};
    if (node.get() < 0 || ::fstat(node.get(), &st) != 0) return -1;
    if (S_ISLNK(st.st_mode)) {
      if (!w.follow(node.get(), st, name, refusal)) return -1;
    } else if (!last) {
      if (!S_ISDIR(st.st_mode)) {
        errno = ENOTDIR;
        return -1;
      }
      w.enter(node.release(), joined(w.at, name));
    } else if (flags & O_PATH) {
      return node.release();
    } else {
      const int fd = ::openat(w.folder.get(), name.c_str(), flags | O_NOFOLLOW);
      // A link put there since it was looked at is judged as any other.
      if (fd >= 0 || errno != ELOOP || ++w.links > kMaxLinks) return fd;
      w.pending.push_back(name);
    }
  }
  if (w.folder.get() < 0) return -1;
  // The path ends in a folder: ".." last, or a link whose text does.
  return ::openat(w.folder.get(), ".", flags);
}

}  // namespace velor::io
