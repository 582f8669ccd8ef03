// Builds documents from the JSON library's parse events, keeping only the members a filter asks
// for, within their bounds, and refusing nesting beyond a fixed depth before the library's
// recursive readers can exhaust the stack.
#include "io/json_doc.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <istream>
#include <memory>
#include <stdexcept>
#include <streambuf>
#include <utility>

#include "io/json_strings.h"

namespace velor::io_detail {

namespace {

using json = nlohmann::ordered_json;

// The library's error for a number it cannot hold, and what the refusal calls that number.
constexpr int kNumberOverflow = 406;
const char kBeyondDouble[] = "a number beyond the range of a double";

// The library's error message `what` as reported: the position it gives of what it read
// (a line and column, or a byte) replaced by `at_byte`, the byte of the source where the
// parse stopped (counted from 1), and its echoes of the input cut as shown() cuts them.
std::string reported(std::string what, uint64_t at_byte, const std::string& token) {
  const size_t p = what.find("parse error at ");
  const size_t colon = p == std::string::npos ? p : what.find(": ", p);
  if (colon != std::string::npos) what.replace(p, colon - p, "parse error at byte " + std::to_string(at_byte));
  const size_t echo = token.size() > kShownBytes ? what.find(token) : std::string::npos;
  if (echo != std::string::npos) what.replace(echo, token.size(), shown(token));
  // A BJData high-precision number echoes the text it could not read at the end.
  const std::string number = "invalid number text: ";
  if (const size_t n = what.find(number); n != std::string::npos) {
    what = what.substr(0, n + number.size()) + shown(what.substr(n + number.size()));
  }
  return what;
}

// The library's event interface, building what the filter keeps of the value its own
// parse would build, and the gate of its strings.
class FilteredBuilder : public StringGate {
 public:
  using number_integer_t = json::number_integer_t;
  using number_unsigned_t = json::number_unsigned_t;
  using number_float_t = json::number_float_t;
  using string_t = json::string_t;
  using binary_t = json::binary_t;

  FilteredBuilder(json& root, const std::string& path, const MemberFilter& filter)
      : root_(root), path_(path), filter_(filter) {}

  bool null() { return value(json(nullptr)); }
  bool boolean(bool v) { return value(json(v)); }
  bool number_integer(number_integer_t v) { return value(json(v)); }
  bool number_unsigned(number_unsigned_t v) { return value(json(v)); }
  // A high-precision BJData number (the one kind with its text) past a double's range is
  // refused as the JSON text parse refuses it; BJData's own floats may be infinite.
  bool number_float(number_float_t v, const string_t& text) {
    if (!std::isfinite(v) && !text.empty()) refuse_number(kBeyondDouble, text);
    return value(json(v));
  }
  bool string(string_t& v) { return value(json(std::move(v))); }
  bool binary(binary_t& v) { return value(json(std::move(v))); }
  bool start_object(std::size_t) { return open(json::value_t::object); }
  bool start_array(std::size_t) { return open(json::value_t::array); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(string_t& k) {
    Frame& top = stack_.back();
    if (top.mode == Mode::whole) {
      member_ = &(*top.node)[k];
    } else if (top.mode == Mode::members) {
      keys_.resize(top.depth);
      keys_.push_back(k);
      pending_ = filter_(keys_);
      pending_key_ = std::move(k);
      top.expect_key = false;
    }
    return true;
  }
  // The library's own refusals, naming the file: a number it cannot hold as an over-long
  // one is refused, any other with the byte of the source where the parse stopped.
  template <class Exception>
  bool parse_error(std::size_t position, const std::string& last_token, const Exception& ex) {
    if (ex.id == kNumberOverflow) refuse_number(kBeyondDouble, last_token);
    const uint64_t at = position == 0 || !gated_ ? position : gated_->source_offset(position - 1) + 1;
    throw std::runtime_error(reported(ex.what(), at, last_token) + ": " + path_);
  }

  // The source whose bytes the library reads, for the positions of its errors.
  void read_from(const GatedInput* gated) { gated_ = gated; }

  StringRule next_string() override {
    if (stack_.empty()) return rule_of(filter_({}));
    const Frame& top = stack_.back();
    switch (top.mode) {
      case Mode::skip:
      case Mode::stream: return {0, false};
      case Mode::whole:
        refusing_ = {whole_name_, whole_.text};
        return {whole_.text, true};
      case Mode::members:
        if (top.expect_key) return {top.key_text, false};
        return rule_of(pending_);
    }
    return {0, false};
  }
  [[noreturn]] void too_long() override {
    throw std::runtime_error(refusing_.first + " holds a string longer than " + std::to_string(refusing_.second) +
                             " bytes: " + path_);
  }
  [[noreturn]] void number_too_long(const std::string& start) override {
    refuse_number("a number longer than " + std::to_string(kMaxNumberBytes) + " bytes", start);
  }

 private:
  enum class Mode { skip, members, whole, stream };
  struct Frame {
    Mode mode;
    json* node;       // the value being built (members, whole), else null
    size_t depth;     // keys from the root down to this value (members)
    ValueSink* sink;  // stream
    uint64_t key_text = UINT64_MAX;  // members: the longest key asked for
    bool expect_key = true;          // members: a key comes next
  };

  // Where the next value goes and what is kept of it.
  struct Target {
    Keep keep;
    json* slot;  // where a kept value is stored
    ValueSink* sink;
    Bound bound;
    bool inside = false;  // a value inside a member kept whole
  };

  Target target() {
    if (stack_.empty()) {
      const Member m = filter_({});
      return {m.keep, &root_, m.sink, m.bound};
    }
    Frame& top = stack_.back();
    switch (top.mode) {
      case Mode::skip: return {Keep::skip, nullptr, nullptr, {}};
      case Mode::stream: return {Keep::stream, nullptr, top.sink, {}};
      case Mode::whole:
        if (top.node->is_array()) {
          top.node->push_back(json());
          return {Keep::whole, &top.node->back(), nullptr, whole_, true};
        }
        return {Keep::whole, member_, nullptr, whole_, true};
      case Mode::members:
        if (pending_.keep == Keep::skip || pending_.keep == Keep::stream) {
          return {pending_.keep, nullptr, pending_.sink, pending_.bound};
        }
        return {pending_.keep, &(*top.node)[pending_key_], nullptr, pending_.bound};
    }
    return {Keep::skip, nullptr, nullptr, {}};
  }

  // The rule for a string that is the value of a member `m` itself.
  StringRule rule_of(const Member& m) {
    switch (m.keep) {
      case Keep::skip: return {0, false};
      case Keep::whole:
        refusing_ = {name(), m.bound.text};
        return {m.bound.text, true};
      default: return {m.bound.text, false};
    }
  }

  // Refuses the number being read, `what` it is, shown from its first bytes `number`,
  // with the member it stands in.
  [[noreturn]] void refuse_number(const std::string& what, const std::string& number) const {
    // Where a key is due, the number stands in the object itself.
    const bool in_object = !stack_.empty() && stack_.back().mode == Mode::members && stack_.back().expect_key;
    throw std::runtime_error(name(in_object ? stack_.back().depth : keys_.size()) + " holds " + what + " (" +
                             shown(number) + "): " + path_);
  }

  // The member the next value belongs to, for refusals: the first `depth` keys of its path.
  std::string name(size_t depth = SIZE_MAX) const {
    std::string n;
    for (size_t i = 0; i < std::min(depth, keys_.size()); ++i) n += (n.empty() ? "" : ".") + keys_[i];
    return n.empty() ? "the document" : n;
  }

  // Counts a value of a member kept whole, or starts the count at the member itself.
  void count(const Target& t) {
    if (t.keep != Keep::whole) return;
    if (!t.inside) {
      whole_ = t.bound;
      whole_left_ = t.bound.values;
      whole_name_ = name();
      return;
    }
    if (whole_left_ == 0) {
      throw std::runtime_error(whole_name_ + " holds more than " + std::to_string(whole_.values) + " values: " +
                               path_);
    }
    --whole_left_;
  }

  // The value just read ends a member of an object kept as members.
  void member_done() {
    if (!stack_.empty() && stack_.back().mode == Mode::members) stack_.back().expect_key = true;
  }

  bool value(json&& v) {
    const Target t = target();
    count(t);
    if (t.keep == Keep::stream) {
      if (stack_.empty() || stack_.back().mode != Mode::stream) {
        t.sink->scalar(std::move(v));
      } else {
        t.sink->entry(v);
      }
    } else if (t.keep != Keep::skip) {
      *t.slot = std::move(v);
    }
    member_done();
    return true;
  }

  bool open(json::value_t type) {
    if (stack_.size() >= static_cast<size_t>(kMaxJsonDepth)) refuse_nesting(path_);
    const Target t = target();
    count(t);
    const size_t depth = stack_.empty() ? 0 : stack_.back().depth + 1;
    switch (t.keep) {
      case Keep::skip: stack_.push_back({Mode::skip, nullptr, depth, nullptr}); break;
      case Keep::stream:
        if (!stack_.empty() && stack_.back().mode == Mode::stream) {
          t.sink->entry(json(type));
          stack_.push_back({Mode::skip, nullptr, depth, nullptr});
        } else {
          t.sink->container(type);
          stack_.push_back({type == json::value_t::array ? Mode::stream : Mode::skip, nullptr, depth, t.sink});
        }
        break;
      case Keep::whole:
        *t.slot = json(type);
        stack_.push_back({Mode::whole, t.slot, depth, nullptr});
        break;
      case Keep::members:
        *t.slot = json(type);
        stack_.push_back({type == json::value_t::object ? Mode::members : Mode::skip, t.slot, depth, nullptr,
                          t.bound.text});
        break;
    }
    return true;
  }

  bool close() {
    stack_.pop_back();
    member_done();
    return true;
  }

  json& root_;
  const std::string& path_;
  const MemberFilter& filter_;
  std::vector<Frame> stack_;
  std::vector<std::string> keys_;
  json* member_ = nullptr;
  Member pending_;
  std::string pending_key_;
  Bound whole_;  // of the member kept whole being read
  uint64_t whole_left_ = 0;
  std::string whole_name_;
  std::pair<std::string, uint64_t> refusing_;  // the member and bound of the string being refused
  const GatedInput* gated_ = nullptr;
};

// Hands a file to the library's stream input one piece at a time.
class FilePieces : public std::streambuf {
 public:
  explicit FilePieces(const io::InputFile& file) : file_(file), piece_(1u << 20) {}

 protected:
  int_type underflow() override {
    const uint64_t got = file_.read_some(next_, piece_.size(), reinterpret_cast<uint8_t*>(piece_.data()));
    if (got == 0) return traits_type::eof();
    next_ += got;
    setg(piece_.data(), piece_.data(), piece_.data() + got);
    return traits_type::to_int_type(piece_[0]);
  }

 private:
  const io::InputFile& file_;
  std::vector<char> piece_;
  uint64_t next_ = 0;
};

// Hands bytes in memory to the library's stream input.
class MemoryPieces : public std::streambuf {
 public:
  explicit MemoryPieces(const std::vector<uint8_t>& bytes) {
    char* p = const_cast<char*>(reinterpret_cast<const char*>(bytes.data()));
    setg(p, p, p + bytes.size());
  }
};

// Parses from `pieces` through the gate of the builder's strings.
void parse_pieces(std::streambuf& pieces, bool binary, const std::string& path, const MemberFilter& filter,
                  json& root) {
  root = json();
  FilteredBuilder builder(root, path, filter);
  const std::unique_ptr<GatedInput> gated = gate_strings(pieces, binary, builder, path);
  builder.read_from(gated.get());
  std::istream in(gated.get());
  if (binary) {
    json::sax_parse(in, &builder, json::input_format_t::bjdata, true);
  } else {
    json::sax_parse(in, &builder, json::input_format_t::json, true, false);
  }
}

}  // namespace

std::string shown(const std::string& v) {
  if (v.size() <= kShownBytes) return v;
  size_t cut = kShownBytes;
  while (cut > 0 && (static_cast<unsigned char>(v[cut]) & 0xC0) == 0x80) --cut;  // inside a UTF-8 character
  return v.substr(0, cut) + "...";
}

void refuse_nesting(const std::string& path) {
  throw std::runtime_error("JNIfTI document nested deeper than " + std::to_string(kMaxJsonDepth) + " levels: " + path);
}

void parse_json_document(const std::vector<uint8_t>& bytes, bool binary, const std::string& path,
                         const MemberFilter& filter, json& root) {
  MemoryPieces pieces(bytes);
  parse_pieces(pieces, binary, path, filter, root);
}

void parse_json_document(const io::InputFile& file, bool binary, const std::string& path,
                         const MemberFilter& filter, json& root) {
  FilePieces pieces(file);
  parse_pieces(pieces, binary, path, filter, root);
}

}  // namespace velor::io_detail
