// Builds documents from the JSON library's parse events, refusing nesting beyond a fixed depth
// before the library's recursive readers can exhaust the stack.
#include "io/json_doc.h"

#include <stdexcept>

namespace velor::io_detail {

namespace {

using json = nlohmann::ordered_json;

// The library's event interface, building the same value its own parse would.
class DepthLimitedBuilder {
 public:
  using number_integer_t = json::number_integer_t;
  using number_unsigned_t = json::number_unsigned_t;
  using number_float_t = json::number_float_t;
  using string_t = json::string_t;
  using binary_t = json::binary_t;

  DepthLimitedBuilder(json& root, const std::string& path) : root_(root), path_(path) {}

  bool null() { return add(nullptr); }
  bool boolean(bool v) { return add(v); }
  bool number_integer(number_integer_t v) { return add(v); }
  bool number_unsigned(number_unsigned_t v) { return add(v); }
  bool number_float(number_float_t v, const string_t&) { return add(v); }
  bool string(string_t& v) { return add(v); }
  bool binary(binary_t& v) { return add(std::move(v)); }
  bool start_object(std::size_t) { return open(json::value_t::object); }
  bool start_array(std::size_t) { return open(json::value_t::array); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(string_t& k) {
    member_ = &(*stack_.back())[k];
    return true;
  }
  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception& ex) {
    throw ex;
  }

 private:
  template <typename V>
  json* place(V&& v) {
    if (stack_.empty()) {
      root_ = json(std::forward<V>(v));
      return &root_;
    }
    json& top = *stack_.back();
    if (top.is_array()) {
      top.push_back(json(std::forward<V>(v)));
      return &top.back();
    }
    *member_ = json(std::forward<V>(v));
    return member_;
  }
  template <typename V>
  bool add(V&& v) {
    place(std::forward<V>(v));
    return true;
  }
  bool open(json::value_t type) {
    if (stack_.size() >= static_cast<size_t>(kMaxJsonDepth)) {
      throw std::runtime_error("JNIfTI document nested deeper than " + std::to_string(kMaxJsonDepth) +
                               " levels: " + path_);
    }
    stack_.push_back(place(type));
    return true;
  }
  bool close() {
    stack_.pop_back();
    return true;
  }

  json& root_;
  const std::string& path_;
  std::vector<json*> stack_;
  json* member_ = nullptr;
};

}  // namespace

json parse_json_document(const std::vector<uint8_t>& bytes, bool binary, const std::string& path) {
  json root;
  DepthLimitedBuilder builder(root, path);
  if (binary) {
    json::sax_parse(bytes.begin(), bytes.end(), &builder, json::input_format_t::bjdata, true);
  } else {
    json::sax_parse(bytes.begin(), bytes.end(), &builder, json::input_format_t::json, true, false);
  }
  return root;
}

}  // namespace velor::io_detail
