// Temporary files beside their final name: created exclusively, locked for their life, removed at the
// signals that end korvex (through signal_cleanup); those no live process holds are swept.
#pragma once

#include <string>

namespace velor::io {

// The name a temporary for `path` is first tried under: the file name of `path`
// followed by ".part-<host>-<pid>" (this host and process), in the same folder.
// A file name too long for that is cut to a fixed length first, so every
// temporary of one target starts with the same text.
std::string part_name(const std::string& path);

// Removes from `folder` the temporaries of the file `name` there that no live
// process holds: regular files named as part_name and TempFile name them, the
// (possibly cut) name, ".part-", a host name as part_name writes it, "-", a process
// id in decimal and an optional "-<n>" (n in decimal), whose lock this process can
// take. Other names are left alone, links are never followed nor removed, and
// errors are ignored.
void sweep_parts(const std::string& folder, const std::string& name);

// A temporary beside a target: created in the target's folder with O_CREAT|O_EXCL|
// O_NOFOLLOW and mode 0600 (under a name from part_name, with "-<n>" added while a
// name is taken), opened for reading and writing, held under an exclusive flock for
// its whole life (sweep_parts leaves it alone), removed when this object goes away
// unless committed, and removed at the signals that end korvex: the first one
// registers remove_live_temporaries as the signal clean-up and installs the
// handlers (signal_cleanup.h). At most eight exist at once.
class TempFile {
 public:
  explicit TempFile(const std::string& target);
  ~TempFile();
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  // False when the temporary could not be created; error() then holds the errno.
  bool ok() const { return fd_ >= 0; }
  int error() const { return error_; }
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }

  // Makes the complete file `target`: fsync, rename over `target` (with the
  // signals held off, so no handler removes a name that is no longer ours), fsync
  // of the folder. False with errno set when the fsync or the rename fails; the
  // temporary then stays until remove() or the destructor.
  bool commit(const std::string& target);
  // Removes the temporary now.
  void remove();

 private:
  std::string path_;
  int fd_ = -1;
  int error_ = 0;
  int slot_ = -1;
};

// Removes every live temporary (async-signal-safe): for a process that ends at once, without unwinding.
void remove_live_temporaries();

}  // namespace velor::io
