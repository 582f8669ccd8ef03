// Depth-limited parsing of JSON text and BJData documents into the JSON library's ordered values.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace velor::io_detail {

// Deepest nesting of arrays and objects a document may have.
constexpr int kMaxJsonDepth = 256;

// Parses one document: BJData when `binary`, else JSON text (one value and nothing but
// white space after it, no comments). Arrays and objects nested deeper than kMaxJsonDepth
// throw std::runtime_error naming `path`; the library's own parse errors pass unchanged.
nlohmann::ordered_json parse_json_document(const std::vector<uint8_t>& bytes, bool binary,
                                           const std::string& path);

}  // namespace velor::io_detail
