// Whole-file reads and the one writer of every file korvex writes (results, weight-cache entries, tuning caches).
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace velor::io {

class TempFile;

// Every refusal below ends with its cause: open_error or read_error, ": ", and the
// system's text (strerror), or what the file is where that says more ("a folder", "a
// named pipe", "a character device", "a dangling link (No such file or directory)"), or
// "the file is shorter than when it was opened". An empty message stays empty.

// What a file that is not a regular one is, by its mode, for messages: "a folder", "a
// named pipe", "a character device", "a block device", "a socket".
std::string kind_of(mode_t mode);

// A regular file opened for reading by ranges. Throws std::runtime_error(open_error) when
// it cannot be opened, std::runtime_error(read_error) when it is not a regular file (a
// named pipe is refused at once, not waited on, and a device is never read).
class InputFile {
 public:
  InputFile(const std::string& path, const std::string& open_error, const std::string& read_error);
  ~InputFile();
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;

  uint64_t size() const { return size_; }
  // Reads bytes [off, off + len) into dst; throws std::runtime_error(read_error) unless
  // all of them could be read.
  void read(uint64_t off, uint64_t len, uint8_t* dst) const;
  // Reads at most len bytes from off into dst and returns how many it got (fewer only at
  // the end of the file); throws std::runtime_error(read_error) when a read fails.
  uint64_t read_some(uint64_t off, uint64_t len, uint8_t* dst) const;
  // The whole file; throws std::runtime_error(read_error) unless all of it could be read.
  std::vector<uint8_t> read_all() const;

 private:
  int fd_ = -1;
  uint64_t size_ = 0;
  std::string read_error_;
};

// Reads a regular file completely. Throws std::runtime_error(open_error) when
// it cannot be opened, std::runtime_error(read_error) when it is not a regular
// file or cannot be read in full.
std::vector<uint8_t> read_whole_file(const std::string& path, const std::string& open_error,
                                     const std::string& read_error);
// Reads the regular file open at `fd` completely from its start; throws std::runtime_error(read_error).
std::vector<uint8_t> read_whole_fd(int fd, const std::string& read_error);
// read_whole_file of a path whose links are followed only where the protected-links
// rule lets them be, with no link put there later followed (open_under_link_rule in
// output_target.h): for a link the rule refuses, the open error is open_error + ": " +
// the refusal, and *refused (when not null) is set.
std::vector<uint8_t> read_whole_file_under_link_rule(const std::string& path, const std::string& open_error,
                                                     const std::string& read_error, bool* refused = nullptr);

// Rethrows the exception being handled, a refusal of the file `path`: a
// std::runtime_error of that very type (derived ones keep theirs, and their message)
// whose message does not name the file yet gets ": " + path added.
[[noreturn]] void rethrow_naming(const std::string& path);

// What a write does with a symbolic link at the path: `follow` writes the file it
// ends in (a dangling link gets its target created) where the protected-links rule
// lets it be followed (see find_target), `replace` puts the new file in the link's
// place (cache entries, whose names korvex owns).
enum class Links { follow, replace };

// How a file is written.
struct WritePlan {
  enum class Kind {
    create,    // no file yet: a temporary in the target's folder, renamed into place
    replace,   // a regular file renamed over, keeping its group, mode and access list
    in_place,  // a regular file a rename cannot keep (note says why): rewritten where it is, not atomically
    stream,    // a device or a pipe: written where it is
    descriptor,  // a regular file open at a descriptor of this process that the path names: written through it
  };
  std::string target;   // the file written: the path with its links followed (see find_target)
  Kind kind = Kind::create;
  int descriptor = -1;  // descriptor: the descriptor written through
  bool through_link = false;  // the target is a link the kernel follows at the open (a pipe behind /dev/stdout)
  std::string note;     // in_place: why the file is not replaced ("it has 2 hard links", ...)
  std::string error;    // not empty when the target cannot be written at all: why
  struct stat old {};   // the existing target (replace, in_place, stream, descriptor)
};

// Decides how `path` would be written now, without writing: `error` holds the
// reason of check_output_writable (output_target.h) when nothing can be written
// there, a link that the protected-links rule refuses among them; the links are
// followed as find_target follows them, the one at the path's own name only with
// Links::follow.
WritePlan plan_write(const std::string& path, Links links = Links::follow);

// Writes `size` bytes to `path` whole. A new or replaced file is written into a
// TempFile in its folder, synced and renamed over it, then the folder is synced, so
// `path` holds either its old content or all the new bytes; a replaced file keeps
// its mode bits (setuid included), group and access list, a new one gets 0666
// under the umask. A target that a rename cannot keep (a mount point, several hard
// links, another user's file, a folder that takes no new file, attributes that
// cannot be copied) is rewritten in place, after a one-line notice (see
// set_write_notice); it is opened without following a link at its name and must
// still be the file planned. Devices and pipes are written in place; a named pipe
// is opened without waiting, and one with no reader is an open failure. A path that
// names this process's descriptor on a regular file (/dev/stdout >> log) is written
// through that descriptor from its offset (at its end when it appends), synced.
// Throws std::runtime_error(open_error + ": " + cause) when the target cannot be opened
// or created (the cause of plan_write's error, or the system's text; " (a named pipe
// with no reader)" added instead for that case, " (it was replaced after it was
// checked)" when the file opened is not the one planned), and
// std::runtime_error(write_error + ": " + cause) when a write, sync or rename fails,
// the cause "file size limit exceeded" past RLIMIT_FSIZE, else the system's text,
// followed by "; the file was being rewritten in place, and its old content is
// lost" once an in-place rewrite has truncated the file; nothing of the temporary is
// left. A write into a pipe whose reader has gone ends the process by SIGPIPE when
// korvex handles that signal (install_signal_cleanup).
void write_whole_file(const std::string& path, const uint8_t* bytes, size_t size, const std::string& open_error,
                      const std::string& write_error, Links links = Links::follow);
// write_whole_file of a file that is only worth keeping (a cache), a link at the path
// replaced: false, and nothing left, when it cannot be written.
bool store_whole_file(const char* path, const void* data, size_t size);

// Makes `tmp`, a complete TempFile created beside `path` and holding the `size`
// bytes at `bytes`, the file at `path` under the rules of write_whole_file (the
// bytes are written in place when the target cannot be replaced). Throws as
// write_whole_file does.
void commit_whole_file(TempFile& tmp, const std::string& path, const uint8_t* bytes, size_t size,
                       const std::string& open_error, const std::string& write_error, Links links);

// Where the writer's in-place notices go ("<target>: written in place, not atomically (<note>)");
// nullptr (the default) drops them.
void set_write_notice(void (*notice)(const char* line));

}  // namespace velor::io
