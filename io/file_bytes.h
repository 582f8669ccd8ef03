// Whole-file reads and writes shared by the volume readers and writers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace velor::io_detail {

// Reads a regular file completely. Throws std::runtime_error(open_error) when
// it cannot be opened, std::runtime_error(read_error) when it is not a regular
// file or cannot be read in full.
std::vector<uint8_t> read_whole_file(const std::string& path, const std::string& open_error,
                                     const std::string& read_error);

// Writes `size` bytes to `path` whole: into a temporary beside it (see
// part_name), closed and then renamed over `path` (over the file a symbolic link
// at `path` ends in), so `path` holds either its old content or all the new
// bytes. The temporary is removed on every failure and at SIGINT or SIGTERM.
// A device or a pipe at `path` (/dev/null, /dev/stdout) is written in place; an
// existing file that this user may not write is refused like a failed open.
// Throws std::runtime_error(open_error) when the temporary cannot be created,
// std::runtime_error(write_error) when a write, the close or the rename fails.
void write_whole_file(const std::string& path, const uint8_t* bytes, size_t size,
                      const std::string& open_error, const std::string& write_error);

}  // namespace velor::io_detail
