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

// Creates or truncates `path` and writes `size` bytes; a failed write, flush or
// close throws std::runtime_error(write_error).
void write_whole_file(const std::string& path, const uint8_t* bytes, size_t size,
                      const std::string& open_error, const std::string& write_error);

}  // namespace velor::io_detail
