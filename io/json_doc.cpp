// Builds documents from the JSON library's parse events, keeping only the members a filter asks
// for and refusing nesting beyond a fixed depth before the library's recursive readers can
// exhaust the stack.
#include "io/json_doc.h"

#include <istream>
#include <stdexcept>
#include <streambuf>

namespace velor::io_detail {

namespace {

using json = nlohmann::ordered_json;

// The library's event interface, building what the filter keeps of the value its own
// parse would build.
class FilteredBuilder {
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
  bool number_float(number_float_t v, const string_t&) { return value(json(v)); }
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
    }
    return true;
  }
  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception& ex) {
    throw ex;
  }

 private:
  enum class Mode { skip, members, whole, stream };
  struct Frame {
    Mode mode;
    json* node;     // the value being built (members, whole), else null
    size_t depth;   // keys from the root down to this value (members)
    ValueSink* sink;  // stream
  };

  // Where the next value goes and what is kept of it.
  struct Target {
    Keep keep;
    json* slot;  // where a kept value is stored
    ValueSink* sink;
  };

  Target target() {
    if (stack_.empty()) {
      const Member m = filter_({});
      return {m.keep, &root_, m.sink};
    }
    Frame& top = stack_.back();
    switch (top.mode) {
      case Mode::skip: return {Keep::skip, nullptr, nullptr};
      case Mode::stream: return {Keep::stream, nullptr, top.sink};
      case Mode::whole:
        if (top.node->is_array()) {
          top.node->push_back(json());
          return {Keep::whole, &top.node->back(), nullptr};
        }
        return {Keep::whole, member_, nullptr};
      case Mode::members:
        if (pending_.keep == Keep::skip || pending_.keep == Keep::stream) {
          return {pending_.keep, nullptr, pending_.sink};
        }
        return {pending_.keep, &(*top.node)[pending_key_], nullptr};
    }
    return {Keep::skip, nullptr, nullptr};
  }

  bool value(json&& v) {
    const Target t = target();
    if (t.keep == Keep::skip) return true;
    if (t.keep == Keep::stream) {
      if (stack_.empty() || stack_.back().mode != Mode::stream) {
        t.sink->scalar(std::move(v));
      } else {
        t.sink->entry(v);
      }
      return true;
    }
    *t.slot = std::move(v);
    return true;
  }

  bool open(json::value_t type) {
    if (stack_.size() >= static_cast<size_t>(kMaxJsonDepth)) {
      throw std::runtime_error("JNIfTI document nested deeper than " + std::to_string(kMaxJsonDepth) +
                               " levels: " + path_);
    }
    const Target t = target();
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
        stack_.push_back({type == json::value_t::object ? Mode::members : Mode::skip, t.slot, depth, nullptr});
        break;
    }
    return true;
  }

  bool close() {
    stack_.pop_back();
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
};

// Hands a file to the library's stream input one piece at a time.
class FilePieces : public std::streambuf {
 public:
  explicit FilePieces(const InputFile& file) : file_(file), piece_(1u << 20) {}

 protected:
  int_type underflow() override {
    const uint64_t got = file_.read_some(next_, piece_.size(), reinterpret_cast<uint8_t*>(piece_.data()));
    if (got == 0) return traits_type::eof();
    next_ += got;
    setg(piece_.data(), piece_.data(), piece_.data() + got);
    return traits_type::to_int_type(piece_[0]);
  }

 private:
  const InputFile& file_;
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

// JSON text between a source and the library, with the content of every string longer
// than kLongString dropped (the string becomes ""), except the value of a member named
// "_ArrayZipData_", whose base64 text is a payload. The library's reader would hold such
// a string twice while reading it; no member the readers keep holds one. What a
// dropped string held is not checked.
class LongStringDropper : public std::streambuf {
 public:
  explicit LongStringDropper(std::streambuf& source) : source_(source) {}

 protected:
  int_type underflow() override {
    out_.clear();
    while (out_.size() < kPiece) {
      const int_type c = source_.sbumpc();
      if (traits_type::eq_int_type(c, traits_type::eof())) {
        flush_pending();  // an unterminated string: the library reports it
        break;
      }
      step(traits_type::to_char_type(c));
    }
    if (out_.empty()) return traits_type::eof();
    setg(out_.data(), out_.data(), out_.data() + out_.size());
    return traits_type::to_int_type(out_[0]);
  }

 private:
  static constexpr size_t kLongString = 1u << 20;
  static constexpr size_t kPiece = 1u << 16;

  // Takes one source byte, adding what is ready to out_.
  void step(char c) {
    if (!in_string_) {
      if (c == '"') {
        in_string_ = true;
        protect_ = zip_value_;
        dropping_ = false;
      } else if (c == ':') {
        zip_value_ = last_was_zip_key_;
        last_was_zip_key_ = false;
      } else if (c != ' ' && c != '\t' && c != '\n' && c != '\r') {
        zip_value_ = last_was_zip_key_ = false;
      }
      out_.push_back(c);
      return;
    }
    if (escape_) {
      escape_ = false;
    } else if (c == '\\') {
      escape_ = true;
    } else if (c == '"') {
      in_string_ = false;
      zip_value_ = false;
      last_was_zip_key_ = !protect_ && !dropping_ && pending_ == "_ArrayZipData_";
      flush_pending();
      out_.push_back(c);
      return;
    }
    if (protect_) {
      out_.push_back(c);
    } else if (!dropping_) {
      pending_.push_back(c);
      if (pending_.size() > kLongString) {
        dropping_ = true;
        std::string().swap(pending_);
      }
    }
  }

  void flush_pending() {
    out_.insert(out_.end(), pending_.begin(), pending_.end());
    pending_.clear();
  }

  std::streambuf& source_;
  std::vector<char> out_;
  std::string pending_;
  bool in_string_ = false, escape_ = false, protect_ = false, dropping_ = false;
  bool zip_value_ = false, last_was_zip_key_ = false;
};

template <typename Input>
void parse(Input&& input, bool binary, const std::string& path, const MemberFilter& filter, json& root) {
  root = json();
  FilteredBuilder builder(root, path, filter);
  if (binary) {
    json::sax_parse(std::forward<Input>(input), &builder, json::input_format_t::bjdata, true);
  } else {
    json::sax_parse(std::forward<Input>(input), &builder, json::input_format_t::json, true, false);
  }
}

// BJData states each string's length up front and reads it whole; JSON text goes through
// the dropper of long strings.
void parse_pieces(std::streambuf& pieces, bool binary, const std::string& path, const MemberFilter& filter,
                  json& root) {
  if (binary) {
    std::istream in(&pieces);
    parse(in, binary, path, filter, root);
    return;
  }
  LongStringDropper text(pieces);
  std::istream in(&text);
  parse(in, binary, path, filter, root);
}

}  // namespace

void parse_json_document(const std::vector<uint8_t>& bytes, bool binary, const std::string& path,
                         const MemberFilter& filter, json& root) {
  MemoryPieces pieces(bytes);
  parse_pieces(pieces, binary, path, filter, root);
}

void parse_json_document(const InputFile& file, bool binary, const std::string& path,
                         const MemberFilter& filter, json& root) {
  FilePieces pieces(file);
  parse_pieces(pieces, binary, path, filter, root);
}

}  // namespace velor::io_detail
