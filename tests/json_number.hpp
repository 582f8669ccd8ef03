// Test documents that hold a number no JSON value can: a placeholder in a document replaced by the
// number's text, in JSON text or as the digits of a BJData high-precision number.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace test_json {

// The JSON text `doc` with its first string "#" (or, where `bare`, its first bare #)
// replaced by `number`: as written in JSON text, or in BJData (`binary`, not `bare`) as
// the digits of a high-precision number in the place of the string.
inline std::vector<uint8_t> with_number(std::string doc, const std::string& number, bool binary,
                                        bool bare = false) {
  if (!binary) {
    doc.replace(doc.find(bare ? "#" : "\"#\""), bare ? 1 : 3, number);
    return {doc.begin(), doc.end()};
  }
  using json = nlohmann::ordered_json;
  const std::vector<uint8_t> b = json::to_bjdata(json::parse(doc)), placeholder = json::to_bjdata("#");
  const auto p = std::search(b.begin(), b.end(), placeholder.begin(), placeholder.end());
  std::vector<uint8_t> out(b.begin(), p);
  out.insert(out.end(), {'H', 'l'});
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(number.size() >> (8 * i)));
  out.insert(out.end(), number.begin(), number.end());
  out.insert(out.end(), p + static_cast<std::ptrdiff_t>(placeholder.size()), b.end());
  return out;
}

}  // namespace test_json
