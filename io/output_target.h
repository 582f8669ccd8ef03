// Where a whole-file write lands and whether it can be made there, found before any work is done; opens under the same link rule.
#pragma once

#include <string>

namespace velor::io {

// The folder part of `path`: "." for a bare name, "/" for a name at the root.
std::string folder_of(const std::string& path);

// Where a write to a path lands (see find_target).
struct OutputTarget {
  // The name written: the path with every link on the way followed. It is the path
  // as given where the kernel has to follow its last link itself at the open: a
  // device or a pipe behind /dev/stdout, a file behind a /proc link whose text
  // names no file.
  std::string path;
  // >= 0 when the path names one of this process's open descriptors (/dev/stdout,
  // /dev/fd/N, /proc/self/fd/N) and that descriptor is a regular file open for
  // writing: the write goes through it, from its offset.
  int descriptor = -1;
  // True when a link was followed on the way.
  bool linked = false;
  // True when `problem` names a link on the way that the protected-links rule refuses to follow.
  bool refused = false;
  // Why nothing can be written there; "" when a write can be made.
  std::string problem;
};

// Finds where a write to `path` lands, without writing, creating or opening anything.
// The links met on the way, in the path's folders and in the chain at its end, are
// followed as the kernel follows them (a relative text against the folder of its
// link), under the kernel's protected-links rule whatever the system's setting: a
// link in a sticky, world-writable folder is followed only when it belongs to this
// process's effective user or to the folder's owner, and any other link there makes
// `problem` name it. With `follow_last` false a link at the path's own name is not
// followed (it is to be replaced), those of its folders still are. Past 40 links
// `problem` says there are too many; otherwise it holds the reasons of
// check_output_writable.
OutputTarget find_target(const std::string& path, bool follow_last = true);

// Throws std::runtime_error("cannot write " + path + ": " + reason) when a
// whole-file write to `path` cannot succeed, without writing, creating or opening
// anything: a name in the path longer than NAME_MAX bytes or the path longer than
// PATH_MAX allows; a link on the way that the protected-links rule refuses (see
// find_target); the target a folder or a socket; an existing target this user may
// not write; a descriptor named by the path that is not open, or a regular file
// open there only for reading; no target yet and its folder missing, not a folder, or not one this user
// may create files in. An existing writable file passes even in a folder that takes
// no new files (it is then written in place), and so do devices and named pipes.
void check_output_writable(const std::string& path);

// Opens `path` with `flags` (O_RDONLY, O_PATH, ...; O_CLOEXEC and O_NOCTTY are added),
// its links followed as find_target follows them, under the protected-links rule, with
// nothing left to a later look-up by name: each name is opened in the folder opened
// before it without following a link, so a link put anywhere on the way after it was
// looked at is judged as well, and the last name is opened with O_NOFOLLOW. A last name
// that is one of this process's descriptors (/dev/stdin, /proc/self/fd/N) opens that
// descriptor's file. Returns the descriptor, or -1 with errno set; for a link the rule
// refuses errno is EACCES and *refusal says so as find_target's problem does, the link
// always named by its path; otherwise *refusal is "".
int open_under_link_rule(const std::string& path, int flags, std::string* refusal);

}  // namespace velor::io
