// Strings of JSON text and BJData let through by a gate's rules on their way to the JSON library, and
// numbers refused past their bound. The BJData side follows the library's own reading of the format
// (no-op markers, optimised containers, N-dimensional sizes) far enough to know where every string
// lies.
#include "io/json_strings.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "io/json_doc.h"

namespace velor::io_detail {

namespace {

constexpr size_t kPiece = 1u << 16;

// Reads a source in blocks and hands the library pieces that fill_step() builds, each
// ending where a string begins, so that the gate is asked with the library's events caught up.
class Gated : public GatedInput {
 public:
  Gated(std::streambuf& source, StringGate& gate) : source_(source), gate_(gate), in_(kPiece) {}

  uint64_t source_offset(uint64_t offset) const override {
    uint64_t dropped = dropped_before_;
    for (const Drop& d : drops_) dropped += d.at <= offset ? d.bytes : 0;
    return offset + dropped;
  }

 protected:
  int_type underflow() override {
    handed_ += out_.size();
    // Only the drops of the last piece and of the one built now are kept apart.
    const uint64_t last_start = piece_start_;
    piece_start_ = handed_;
    while (!drops_.empty() && drops_.front().at < last_start) {
      dropped_before_ += drops_.front().bytes;
      drops_.erase(drops_.begin());
    }
    out_.clear();
    while (out_.size() < kPiece && fill_step()) {
    }
    if (out_.empty()) return traits_type::eof();
    setg(out_.data(), out_.data(), out_.data() + out_.size());
    return traits_type::to_int_type(out_[0]);
  }

  // Adds to out_ what comes next; false when the piece must end here (a string begins, or
  // the input has ended).
  virtual bool fill_step() = 0;

  // Whether input is left, reading the next block when the last is used up.
  bool more() {
    if (pos_ < end_) return true;
    pos_ = 0;
    end_ = static_cast<size_t>(std::max<std::streamsize>(0, source_.sgetn(in_.data(), in_.size())));
    return end_ > 0;
  }
  // The next input byte (-1 at the end), not handed on.
  int next() { return more() ? static_cast<unsigned char>(in_[pos_++]) : -1; }
  // The same, handed on.
  int pass() {
    const int c = next();
    if (c >= 0) out_.push_back(static_cast<char>(c));
    return c;
  }
  // Hands on (`keep`) or drops up to `n` input bytes, within the piece's room when kept;
  // returns how many (0 only at the end of the input).
  uint64_t move(uint64_t n, bool keep) {
    if (!more()) return 0;
    uint64_t take = std::min<uint64_t>(n, end_ - pos_);
    if (keep) {
      take = std::min<uint64_t>(take, std::max<size_t>(1, kPiece - std::min(kPiece, out_.size())));
      out_.insert(out_.end(), in_.data() + pos_, in_.data() + pos_ + take);
    } else {
      dropped(take);
    }
    pos_ += static_cast<size_t>(take);
    return take;
  }
  // Counts `n` source bytes read past, not handed on, where the next byte handed on goes.
  void dropped(uint64_t n) {
    if (n == 0) return;
    const uint64_t at = handed_ + out_.size();
    if (!drops_.empty() && drops_.back().at == at) {
      drops_.back().bytes += n;
    } else {
      drops_.push_back({at, n});
    }
  }

  std::streambuf& source_;
  StringGate& gate_;
  std::vector<char> in_;
  size_t pos_ = 0, end_ = 0;
  std::vector<char> out_;

 private:
  // Source bytes read past before the byte handed on at `at`.
  struct Drop {
    uint64_t at;
    uint64_t bytes;
  };
  uint64_t handed_ = 0;       // bytes handed on before out_
  uint64_t piece_start_ = 0;  // where out_ starts among them
  uint64_t dropped_before_ = 0;  // of the drops no longer kept apart
  std::vector<Drop> drops_;
};

// JSON text: a string runs from an unescaped quote to the next; its length is counted
// as written, escapes included.
class GatedText : public Gated {
 public:
  using Gated::Gated;

 protected:
  bool fill_step() override {
    if (refusing_) refuse_number();
    if (!more()) {
      if (in_string_) keep(pending_.data(), pending_.size());  // unterminated: the library reports it
      in_string_ = false;
      return false;
    }
    const char* p = in_.data() + pos_;
    const size_t avail = std::min(end_ - pos_, kPiece);
    if (!in_string_) return outside(p, avail);
    if (!asked_) {
      rule_ = gate_.next_string();
      asked_ = true;
      count_ = 0;
      dropping_ = false;
      std::string().swap(pending_);
    }
    if (escape_) {
      escape_ = false;
      content(p, 1);
      ++pos_;
      return true;
    }
    size_t run = 0;
    while (run < avail && p[run] != '"' && p[run] != '\\') ++run;
    content(p, run);
    pos_ += run;
    if (run == avail) return true;
    ++pos_;
    if (p[run] == '\\') {
      content(p + run, 1);
      escape_ = true;
      return true;
    }
    if (!dropping_) keep(pending_.data(), pending_.size());
    std::string().swap(pending_);
    out_.push_back('"');
    in_string_ = false;
    return true;
  }

 private:
  // Hands on the `avail` bytes at `p`, outside any string, up to the quote that opens the
  // next string (the piece ends after it) or up to the byte that makes a number too long.
  bool outside(const char* p, size_t avail) {
    size_t n = 0;
    for (; n < avail && p[n] != '"'; ++n) {
      const char c = p[n];
      const bool digit = c >= '0' && c <= '9';
      if (!digit && c != '-' && c != '+' && c != '.' && c != 'e' && c != 'E') {
        number_ = 0;
      } else if (number_ > 0 || digit || c == '-') {
        if (number_ < kNumberStart) start_[number_] = c;
        if (++number_ > kMaxNumberBytes) {
          keep(p, n);
          pos_ += n;
          if (out_.empty()) refuse_number();  // the library has read all before it
          refusing_ = true;  // once the library has read what is handed on
          return false;
        }
      }
    }
    const bool quote = n < avail;
    keep(p, n + quote);
    pos_ += n + quote;
    if (!quote) return true;
    number_ = 0;
    in_string_ = true;
    asked_ = false;
    return false;
  }
  // Throws the refusal of the number being read.
  void refuse_number() {
    gate_.number_too_long(std::string(start_, std::min<uint64_t>(number_, kNumberStart)));
  }

  // Takes `n` bytes of the string by its rule.
  void content(const char* p, size_t n) {
    count_ += n;
    if (rule_.refuse && count_ > rule_.most) gate_.too_long();
    if (rule_.refuse || rule_.most == UINT64_MAX) {
      keep(p, n);
    } else if (!dropping_ && count_ > rule_.most) {
      dropping_ = true;
      dropped(pending_.size() + n);
      std::string().swap(pending_);
    } else if (!dropping_) {
      pending_.append(p, n);  // held until the string is known to fit
    } else {
      dropped(n);
    }
  }
  void keep(const char* p, size_t n) { out_.insert(out_.end(), p, p + n); }

  bool in_string_ = false, asked_ = false, escape_ = false, dropping_ = false;
  StringRule rule_;
  uint64_t count_ = 0;
  std::string pending_;
  uint64_t number_ = 0;          // bytes of the number being read, 0 outside one
  char start_[kNumberStart] = {};  // its first bytes
  bool refusing_ = false;
};

// BJData, read as the JSON library reads it (Draft 2, little-endian).
class GatedBjdata : public Gated {
 public:
  GatedBjdata(std::streambuf& source, StringGate& gate, const std::string& path)
      : Gated(source, gate), path_(path) {}

 protected:
  bool fill_step() override {
    if (run_left_ > 0) {
      const uint64_t got = move(run_left_, run_keep_);
      run_left_ = got == 0 ? 0 : run_left_ - got;
      return got > 0;
    }
    if (raw_) return move(UINT64_MAX, true) > 0;
    if (str_ != Str::none) return string_body();
    if (frames_.empty()) {
      if (root_seen_) {
        raw_ = true;  // past the root value only no-op markers may follow
        return true;
      }
      root_seen_ = true;
      return value(marker());
    }
    Frame& f = frames_.back();
    if (f.counted && f.left == 0 && (!f.object || f.key_next)) {  // an object's last value read
      frames_.pop_back();
      return true;
    }
    if (f.object && f.key_next) {
      const int m = f.counted ? pass() : marker();
      if (!f.counted && m == '}') {
        frames_.pop_back();
        return true;
      }
      if (m < 0) return fail();
      f.key_next = false;
      if (f.counted) --f.left;
      str_ = Str::key;
      key_marker_ = m;
      return false;
    }
    int m = f.type;
    if (m == 0) {
      m = marker();
      if (!f.object && !f.counted && m == ']') {
        frames_.pop_back();
        return true;
      }
    }
    if (f.object) {
      f.key_next = true;
    } else if (f.counted) {
      --f.left;
    }
    return value(m);
  }

 private:
  static constexpr uint64_t kNone = UINT64_MAX;  // no count given
  struct Frame {
    bool object;
    int type;      // the marker of every value, when the container is typed; else 0
    bool counted;
    uint64_t left;  // values (arrays) or members (objects) still to come when counted
    bool key_next;
  };
  enum class Str { none, key, string, number };

  bool fail() {
    raw_ = true;
    return true;
  }
  // The next marker, past no-op markers, handed on (or the one a container header read).
  int marker() {
    if (held_ >= 0) {
      const int m = held_;
      held_ = -1;
      return m;
    }
    int c;
    do c = pass();
    while (c == 'N');
    return c;
  }
  static int width(int type) {
    switch (type) {
      case 'U': case 'i': case 'C': return 1;
      case 'I': case 'u': case 'h': return 2;
      case 'l': case 'm': case 'd': return 4;
      case 'L': case 'M': case 'D': return 8;
      default: return 0;
    }
  }
  // The byte count of an integer marker, 0 for any other.
  static int int_width(int m) { return m == 'C' || m == 'h' || m == 'd' || m == 'D' ? 0 : width(m); }
  static bool is_signed(int m) { return m == 'i' || m == 'I' || m == 'l' || m == 'L'; }
  // Markers the library refuses as the type of an optimised container.
  static bool excluded(int t) { return t < 0 || (t != 0 && std::strchr("FHNSTZ[{", t) != nullptr); }

  // Reads the little-endian integer of marker `m` into b, handing its bytes on when
  // `hand_on`; false at the end of the input, with what was read handed on.
  bool read_int(int m, uint8_t* b, bool hand_on) {
    const int w = int_width(m);
    for (int i = 0; i < w; ++i) {
      const int c = next();
      if (c < 0) {
        out_.insert(out_.end(), b, b + i);
        return false;
      }
      b[i] = static_cast<uint8_t>(c);
    }
    if (hand_on) out_.insert(out_.end(), b, b + w);
    return true;
  }
  static uint64_t value_of(int m, const uint8_t* b, bool& negative) {
    uint64_t v = 0;
    const int w = int_width(m);
    for (int i = w; i-- > 0;) v = v << 8 | b[i];
    negative = is_signed(m) && (b[w - 1] & 0x80);
    return v;
  }

  bool value(int m) {
    switch (m) {
      case 'Z': case 'T': case 'F': return true;
      case 'S': str_ = Str::string; return false;
      case 'H': str_ = Str::number; return false;
      case '[': case '{': return open(m == '{');
      default:
        if (width(m) == 0) return fail();
        run_left_ = static_cast<uint64_t>(width(m));
        run_keep_ = true;
        return true;
    }
  }

  // A container's optional type and count, as the library reads them: without either,
  // `m` holds the marker read in their place; `nd` tells a typed count that is
  // N-dimensional.
  bool size_type(int& m, int& type, uint64_t& count, bool& nd, int depth) {
    m = marker();
    if (m == '$') {
      type = pass();
      return !excluded(type) && marker() == '#' && size_value(0, false, count, nd, depth);
    }
    if (m == '#') return size_value(0, false, count, nd, depth) && !nd;
    return m >= 0;
  }

  // A container's optional type and count (or N-dimensional sizes), then its values.
  bool open(bool object) {
    int m, type = 0;
    uint64_t count = kNone;
    bool nd = false;
    if (!size_type(m, type, count, nd, 0) || (object && nd)) return fail();
    if (m != '$' && m != '#') held_ = m;  // the first value's marker, or the end
    if (!object && type != 0) {  // a run of fixed-width values
      if (count == 0) return true;
      const uint64_t w = static_cast<uint64_t>(width(type));
      if (w == 0) return fail();
      run_left_ = count > UINT64_MAX / w ? UINT64_MAX : count * w;
      run_keep_ = true;
      return true;
    }
    if (frames_.size() > static_cast<size_t>(kMaxJsonDepth)) return fail();  // the parse refuses it
    frames_.push_back({object, type, count != kNone, count, object});
    return true;
  }

  // A count or size: an integer of the marker `prefix` (read when 0), or, where `in_sizes`
  // is false, a list of sizes that makes it N-dimensional (`nd`) when it has more than
  // one that matters.
  bool size_value(int prefix, bool in_sizes, uint64_t& result, bool& nd, int depth) {
    if (prefix == 0) prefix = marker();
    if (int_width(prefix) > 0) {
      uint8_t b[8];
      bool negative;
      if (!read_int(prefix, b, true)) return false;
      result = value_of(prefix, b, negative);
      return !negative;
    }
    if (prefix != '[' || in_sizes) return false;
    return sizes(result, nd, depth + 1);
  }

  // An N-dimensional size list, read as the library reads it into one count.
  bool sizes(uint64_t& result, bool& nd, int depth) {
    if (depth > kMaxJsonDepth) refuse_nesting(path_);
    int m, type = 0;
    uint64_t count = kNone;
    bool inner = false;
    if (!size_type(m, type, count, inner, depth) || inner) return false;
    uint64_t n = 0, first = 0, last = 0, product = 1;
    bool zero = false, wrapped = false;
    const auto add = [&](uint64_t d) {
      if (++n > static_cast<uint64_t>(kMaxJsonDepth)) {
        throw std::runtime_error("JNIfTI document holds an array of more than " +
                                 std::to_string(kMaxJsonDepth) + " dimensions: " + path_);
      }
      if (n == 1) first = d;
      last = d;
      zero = zero || d == 0;
      product *= d;
      wrapped = wrapped || product == 0 || product == UINT64_MAX;
    };
    uint64_t d;
    bool x;
    if (count != kNone) {
      for (uint64_t i = 0; i < count; ++i) {
        if (!size_value(type, true, d, x, depth)) return false;
        add(d);
      }
    } else {
      while (m != ']') {
        if (!size_value(m, true, d, x, depth)) return false;
        add(d);
        m = marker();
      }
    }
    if (n == 1 || (n == 2 && first == 1)) {
      result = last;
    } else if (n == 0 || zero) {
      result = 0;
    } else {
      if (wrapped) return false;
      result = product;
      nd = true;
    }
    return true;
  }

  // A key, string or high-precision number whose marker has been handed on: its length
  // and bytes by the gate's rule, or for a number within kMaxNumberBytes.
  bool string_body() {
    const bool number = str_ == Str::number;
    const StringRule rule = number ? StringRule{kMaxNumberBytes, true} : gate_.next_string();
    int m = key_marker_;
    if (str_ != Str::key) m = number ? marker() : pass();
    str_ = Str::none;
    if (int_width(m) == 0) return fail();
    uint8_t b[8] = {0};
    if (!read_int(m, b, false)) return fail();
    bool negative;
    const uint64_t len = value_of(m, b, negative);
    const int w = int_width(m);
    if (negative || len <= rule.most) {  // a negative length reads as no bytes (a number's is refused)
      out_.insert(out_.end(), b, b + w);
      if (negative) return number ? fail() : true;
      run_left_ = len;
      run_keep_ = true;
      return true;
    }
    if (number) refuse_number(len);
    if (rule.refuse) gate_.too_long();
    std::memset(b, 0, sizeof b);
    out_.insert(out_.end(), b, b + w);
    run_left_ = len;
    run_keep_ = false;
    return true;
  }

  // Throws the refusal of a high-precision number of `len` digits, its first ones read for it.
  void refuse_number(uint64_t len) {
    std::string start;
    for (int c; start.size() < std::min<uint64_t>(len, kNumberStart) && (c = next()) >= 0;) {
      start.push_back(static_cast<char>(c));
    }
    gate_.number_too_long(start);
  }

  const std::string& path_;
  std::vector<Frame> frames_;
  bool root_seen_ = false, raw_ = false;
  int held_ = -1;
  Str str_ = Str::none;
  int key_marker_ = 0;
  uint64_t run_left_ = 0;
  bool run_keep_ = true;
};

}  // namespace

std::unique_ptr<GatedInput> gate_strings(std::streambuf& source, bool binary, StringGate& gate,
                                         const std::string& path) {
  if (binary) return std::make_unique<GatedBjdata>(source, gate, path);
  return std::make_unique<GatedText>(source, gate);
}

}  // namespace velor::io_detail
