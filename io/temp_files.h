// Temporary files beside their final name: per-process names, removal at SIGINT or SIGTERM, stale ones swept.
#pragma once

#include <sys/types.h>

#include <string>

namespace velor::io_detail {

// The name a file is written under until it is complete: `path` followed by
// ".part-<host>-<pid>" (this host and process), in the same folder. The file
// name part of `path` is shortened when the whole name would pass 255 bytes.
std::string part_name(const std::string& path);

// Removes the files of `folder` whose part_name belongs to this host and to a
// process that no longer exists. Errors are ignored.
void remove_stale_parts(const std::string& folder);

// A temporary path that is removed when this object goes away (unless kept) and
// when SIGINT or SIGTERM ends the process. The two handlers are installed at the
// first use where the signal still has its default action (an ignored signal stays
// ignored); they remove every registered path, stop the registered child process
// and end the process by the same signal. At most four paths are registered at
// once; throws std::runtime_error beyond that.
class CleanupPath {
 public:
  explicit CleanupPath(std::string path);
  ~CleanupPath();
  CleanupPath(const CleanupPath&) = delete;
  CleanupPath& operator=(const CleanupPath&) = delete;

  const std::string& path() const { return path_; }
  // Forgets the path without removing it (it was renamed, or never created by us).
  void keep();
  // Removes the file now and forgets the path.
  void remove();

 private:
  std::string path_;
  int slot_ = -1;
};

// The child process that SIGINT or SIGTERM is forwarded to, and waited for,
// before the registered paths are removed; 0 for none. Installs the handlers
// like CleanupPath.
void set_cleanup_child(pid_t pid);

// Removes the registered paths and ends the process by `sig` with its default
// action (falls back to _exit(128 + sig) when that does not end it).
[[noreturn]] void end_by_signal(int sig);

}  // namespace velor::io_detail
