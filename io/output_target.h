// Where a whole-file write lands, and whether it can be made there, found before any work is done.
#pragma once

#include <string>

namespace velor::io_detail {

// The folder part of `path`: "." for a bare name, "/" for a name at the root.
std::string folder_of(const std::string& path);

// The path a write to `path` lands on: `path` itself, or the end of its chain of
// symbolic links. The chain is followed by reading each link, so a dangling link
// gives the path its target is to be created at; a relative link text is taken
// against the folder of the link. After 40 links the last one is returned as it
// is (a write through it then fails with "too many levels of symbolic links").
// A path that ends in a device or a pipe (/dev/stdout), or in a file that the link
// texts do not name (a deleted file behind /proc/self/fd), is returned as it is.
std::string write_target(const std::string& path);

// Why nothing can be written at `target` (a path whose links are already followed,
// see write_target), or "" when a write can succeed there; the reasons of
// check_output_writable.
std::string target_problem(const std::string& target);

// Throws std::runtime_error("cannot write " + path + ": " + reason) when a
// whole-file write to `path` cannot succeed, without writing, creating or opening
// anything: a name in the path longer than NAME_MAX bytes or the path longer than
// PATH_MAX allows; the target (see write_target) a folder or a socket; an existing
// target this user may not write; no target yet and its folder missing, not a
// folder, or not one this user may create files in. An existing writable file
// passes even in a folder that takes no new files (it is then written in place),
// and so do devices and named pipes.
void check_output_writable(const std::string& path);

}  // namespace velor::io_detail
