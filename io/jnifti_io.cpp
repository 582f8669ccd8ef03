// JNIfTI documents: JData annotated arrays read into the canonical grid and written back with label tables.
#include "io/jnifti_io.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <exception>
#include <limits>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "io/codec.h"
#include "io/file_bytes.h"
#include "io/json_doc.h"

namespace velor {

namespace {

using json = nlohmann::ordered_json;

// ---- number conversions ------------------------------------------------------
// JSON integers convert as they are; a floating-point value converts only when it is
// finite and inside the target range (and, where a field asks for it, integral).

// The member a number is read from, named in refusals with the file.
struct Field {
  const char* name;
  const std::string& path;
};

[[noreturn]] void not_a_number(const json& j) {
  throw nlohmann::detail::type_error::create(
      302, "type must be number, but is " + std::string(j.type_name()), &j);
}

[[noreturn]] void out_of_range(const Field& f, const std::string& value, const char* range) {
  throw std::runtime_error(std::string(f.name) + " value " + value + " is out of range (" + range +
                           "): " + f.path);
}

constexpr double kTwo31 = 2147483648.0;
constexpr double kTwo63 = 9223372036854775808.0;
constexpr double kTwo64 = 18446744073709551616.0;
constexpr char kInt32Range[] = "-2147483648 to 2147483647";
constexpr char kInt64Range[] = "-9223372036854775808 to 9223372036854775807";
constexpr char kSizeRange[] = "0 to 9223372036854775807";

// A floating-point value truncated toward zero (refused when `integral` and it has a
// fraction), within [lo, hi_exclusive).
double checked_float(const json& j, double lo, double hi_exclusive, const char* range,
                     const Field& f, bool integral) {
  const double raw = j.get<double>();
  const double v = std::trunc(raw);
  if (integral && std::isfinite(raw) && v != raw) {
    throw std::runtime_error(std::string(f.name) + " value " + j.dump() + " is not an integer: " +
                             f.path);
  }
  if (!(std::isfinite(v) && v >= lo && v < hi_exclusive)) out_of_range(f, j.dump(), range);
  return v;
}

// An array size: an integral number from 0 to 2^63 - 1; booleans are refused like other
// non-numbers.
int64_t to_size(const json& j, const Field& f) {
  if (j.is_number_unsigned()) {
    if (j.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) out_of_range(f, j.dump(), kSizeRange);
    return j.get<int64_t>();
  }
  if (j.is_number_integer()) {
    if (j.get<int64_t>() < 0) out_of_range(f, j.dump(), kSizeRange);
    return j.get<int64_t>();
  }
  if (j.is_number_float()) {
    return static_cast<int64_t>(checked_float(j, 0.0, kTwo63, kSizeRange, f, true));
  }
  not_a_number(j);
}

// Unsigned 64-bit; a negative integer wraps to a huge value.
uint64_t to_u64(const json& j, const Field& f) {
  if (j.is_number_integer()) return j.get<uint64_t>();
  if (j.is_number_float()) {
    return static_cast<uint64_t>(
        checked_float(j, 0.0, kTwo64, "0 to 18446744073709551615", f, true));
  }
  not_a_number(j);
}

// An integer value with true/false as 1/0; the caller keeps the low bits.
int64_t to_integer_bits(const json& j, const Field& f) {
  if (j.is_boolean()) return j.get<bool>() ? 1 : 0;
  if (j.is_number_integer()) return j.get<int64_t>();
  if (j.is_number_float()) {
    return static_cast<int64_t>(checked_float(j, -kTwo63, kTwo63, kInt64Range, f, false));
  }
  not_a_number(j);
}

int32_t to_i32(const json& j, const Field& f) {
  if (j.is_number_float()) {
    return static_cast<int32_t>(checked_float(j, -kTwo31, kTwo31, kInt32Range, f, false));
  }
  return static_cast<int32_t>(to_integer_bits(j, f));
}

// Integers round straight to single precision, never through a double first.
float to_float(const json& j) {
  if (j.is_boolean()) return j.get<bool>() ? 1.0f : 0.0f;
  if (j.is_number_unsigned()) return static_cast<float>(j.get<uint64_t>());
  if (j.is_number_integer()) return static_cast<float>(j.get<int64_t>());
  if (!j.is_number()) not_a_number(j);
  return static_cast<float>(j.get<double>());
}

// ---- element types -----------------------------------------------------------

enum class Elem { u8, i8, i16, u16, i32, u32, f32, f64, i64, u64 };

Elem elem_of(const std::string& t) {
  static const std::pair<const char*, Elem> names[] = {
      {"uint8", Elem::u8},   {"int8", Elem::i8},     {"int16", Elem::i16},
      {"uint16", Elem::u16}, {"int32", Elem::i32},   {"uint32", Elem::u32},
      {"single", Elem::f32}, {"float32", Elem::f32}, {"double", Elem::f64},
      {"float64", Elem::f64}, {"int64", Elem::i64},  {"uint64", Elem::u64}};
  for (const auto& n : names) {
    if (t == n.first) return n.second;
  }
  throw std::runtime_error("unsupported _ArrayType_: " + t);
}

int64_t elem_size(Elem e) {
  switch (e) {
    case Elem::u8: case Elem::i8: return 1;
    case Elem::i16: case Elem::u16: return 2;
    case Elem::i32: case Elem::u32: case Elem::f32: return 4;
    default: return 8;
  }
}

template <typename T>
void store(uint8_t* dst, T v) {
  std::memcpy(dst, &v, sizeof(T));
}

// One "_ArrayData_" entry written as a little-endian element.
void store_entry(const json& j, Elem e, const std::string& type, const Field& f, uint8_t* dst) {
  switch (e) {
    case Elem::u8: case Elem::i8:
      store<uint8_t>(dst, static_cast<uint8_t>(to_integer_bits(j, f)));
      break;
    case Elem::i16: case Elem::u16:
      store<uint16_t>(dst, static_cast<uint16_t>(to_integer_bits(j, f)));
      break;
    case Elem::u32: store<uint32_t>(dst, static_cast<uint32_t>(to_integer_bits(j, f))); break;
    case Elem::i32: store<int32_t>(dst, to_i32(j, f)); break;
    case Elem::f32: store<float>(dst, to_float(j)); break;
    case Elem::f64:
      if (!j.is_number()) not_a_number(j);
      store<double>(dst, j.get<double>());
      break;
    default: throw std::runtime_error("unsupported _ArrayType_ for direct read: " + type);
  }
}

// ---- byte shuffle and axis order -----------------------------------------------

void byte_unshuffle(uint8_t* dst, const uint8_t* src, int64_t count, int width) {
#pragma omp parallel for schedule(static)
  for (int64_t e = 0; e < count; ++e) {
    for (int b = 0; b < width; ++b) dst[e * width + b] = src[b * count + e];
  }
}

void byte_shuffle(uint8_t* dst, const uint8_t* src, int64_t count, int width) {
#pragma omp parallel for schedule(static)
  for (int64_t e = 0; e < count; ++e) {
    for (int b = 0; b < width; ++b) dst[b * count + e] = src[e * width + b];
  }
}

// Walks src in storage order; `size` and `stride` list the axes fastest first,
// `stride` giving each axis's step in the output.
template <typename T>
std::vector<T> scatter(const T* src, const std::vector<int64_t>& size,
                       const std::vector<int64_t>& stride) {
  int64_t n = 1;
  for (int64_t s : size) n *= s;
  std::vector<T> out(static_cast<size_t>(n));
  if (n == 0) return out;
  std::vector<int64_t> q(size.size(), 0);
  int64_t pos = 0;
  for (int64_t s = 0; s < n; ++s) {
    out[pos] = src[s];
    for (size_t a = 0; a < size.size(); ++a) {
      pos += stride[a];
      if (++q[a] < size[a]) break;
      pos -= stride[a] * size[a];
      q[a] = 0;
    }
  }
  return out;
}

template <typename T>
std::vector<T> col_to_row_major(const T* src, const std::vector<int64_t>& dims) {
  std::vector<int64_t> stride(dims.size());
  int64_t r = 1;
  for (size_t k = dims.size(); k-- > 0;) {
    stride[k] = r;
    r *= dims[k];
  }
  return scatter(src, dims, stride);
}

// ---- reading -----------------------------------------------------------------

// Most bytes a payload declared empty is decoded to before it is refused.
constexpr uint64_t kEmptyPayloadCeiling = 1u << 20;

// The sizes and element type of a JData annotated array.
struct ArrayShape {
  std::vector<int64_t> dims;
  std::string type;
  Elem elem = Elem::u8;
  int64_t n = 1;  // element count
  int64_t k = 1;  // element size in bytes
};

int64_t checked_mul(int64_t a, int64_t b, const std::string& path) {
  int64_t r;
  if (__builtin_mul_overflow(a, b, &r)) {
    throw std::runtime_error("NIFTIData _ArraySize_ too large: " + path);
  }
  return r;
}

// Reads the sizes and type of a JData annotated array, refusing sizes whose element
// count, byte count or single-precision copy would not fit a signed 64-bit integer.
ArrayShape read_shape(const json& data, const std::string& path) {
  if (!data.is_object() || !data.contains("_ArraySize_") || !data.contains("_ArrayType_")) {
    throw std::runtime_error(
        "NIFTIData must be a JData annotated array with _ArrayType_ + _ArraySize_ (got "
        "non-struct or missing fields)");
  }
  ArrayShape a;
  a.type = data.at("_ArrayType_").get<std::string>();
  const Field f{"NIFTIData._ArraySize_", path};
  for (const auto& entry : data.at("_ArraySize_")) {
    const int64_t d = to_size(entry, f);
    a.dims.push_back(d);
    a.n = checked_mul(a.n, d, path);
  }
  checked_mul(a.n, 4, path);  // the single-precision copy
  a.elem = elem_of(a.type);
  a.k = elem_size(a.elem);
  checked_mul(a.n, a.k, path);
  return a;
}

std::array<float, 16> read_affine(const json& root, const std::string& path) {
  std::array<float, 16> m{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  const json& header = root.at("NIFTIHeader");
  if (!header.is_object() || !header.contains("Affine")) {
    throw std::runtime_error("NIFTIHeader.Affine missing in JNIfTI input");
  }
  const json& a = header.at("Affine");
  if (a.is_object() && a.contains("_ArrayData_") && a.contains("_ArraySize_")) {
    const json& size = a.at("_ArraySize_");
    if (!size.is_array() || size.size() != 2) {
      throw std::runtime_error("NIFTIHeader.Affine: annotated _ArraySize_ must be 2D");
    }
    const Field f{"NIFTIHeader.Affine._ArraySize_", path};
    const uint64_t rows = to_u64(size[0], f), cols = to_u64(size[1], f);
    if ((rows != 3 && rows != 4) || cols != 4) {
      throw std::runtime_error("NIFTIHeader.Affine annotated shape must be 3x4 or 4x4");
    }
    const json& d = a.at("_ArrayData_");
    if (!d.is_array() || d.size() != rows * 4) {
      throw std::runtime_error("NIFTIHeader.Affine: _ArrayData_ length mismatch");
    }
    for (size_t i = 0; i < rows * 4; ++i) m[i] = to_float(d[i]);
    return m;
  }
  if (a.is_array()) {
    if (a.size() != 3 && a.size() != 4) {
      throw std::runtime_error("NIFTIHeader.Affine must have 3 or 4 rows");
    }
    for (size_t r = 0; r < a.size(); ++r) {
      const json& row = a[r];
      if (!row.is_array() || row.size() != 4) {
        throw std::runtime_error("NIFTIHeader.Affine row must be length-4 array");
      }
      for (size_t c = 0; c < 4; ++c) m[4 * r + c] = to_float(row[c]);
    }
    return m;
  }
  throw std::runtime_error(
      "NIFTIHeader.Affine must be a nested JSON array or a JData annotated matrix");
}

// "_ArrayZipData_" as the parse reads it: its bytes, one per entry of an array, or its
// base64 text; an entry's refusal is kept for when the bytes are asked for.
class ZipSink : public io_detail::ValueSink {
 public:
  explicit ZipSink(const std::string& path) : field_{"NIFTIData._ArrayZipData_", path} {}

  bool present() const { return present_; }

  void scalar(json&& v) override {
    restart(v.is_binary() ? Form::bytes : v.is_string() ? Form::base64 : Form::other);
    if (v.is_binary()) bytes_ = std::move(v.get_binary());
    if (v.is_string()) text_ = std::move(v.get_ref<std::string&>());
  }
  void container(json::value_t type) override {
    restart(type == json::value_t::array ? Form::bytes : Form::other);
  }
  void entry(const json& e) override {
    if (error_) return;
    try {
      bytes_.push_back(static_cast<uint8_t>(to_i32(e, field_) & 0xFF));
    } catch (...) {
      error_ = std::current_exception();
    }
  }

  // The compressed bytes.
  std::vector<uint8_t> take() {
    if (form_ == Form::other) throw std::runtime_error("_ArrayZipData_ has unexpected type");
    if (error_) std::rethrow_exception(error_);
    if (form_ == Form::base64) return io_detail::base64_decode(text_);
    return std::move(bytes_);
  }

 private:
  enum class Form { bytes, base64, other };
  void restart(Form f) {
    present_ = true;
    form_ = f;
    bytes_ = {};
    text_ = {};
    error_ = nullptr;
  }

  Field field_;
  bool present_ = false;
  Form form_ = Form::other;
  std::vector<uint8_t> bytes_;
  std::string text_;
  std::exception_ptr error_;
};

// "_ArrayData_" as the parse reads it. When the sizes and type come before it (as every
// writer puts them), each entry goes straight into the element bytes, which grow with
// the entries present and never past the declared count; otherwise the entries are kept
// and converted at the end. Refusals wait for the payload to be asked for, so that they
// come in the order of the checks.
class DataSink : public io_detail::ValueSink {
 public:
  DataSink(const json& root, const std::string& path, const DeclaredGridCheck& check)
      : root_(root), path_(path), check_(check) {}

  bool present() const { return present_; }
  // Whether the declared grid went to the check before the entries were read.
  bool grid_checked() const { return grid_checked_; }

  void scalar(json&& v) override {
    restart(v.is_binary() ? Form::binary : Form::other);
    if (v.is_binary()) bytes_ = std::move(v.get_binary());
  }
  void container(json::value_t type) override {
    restart(type == json::value_t::array ? Form::entries : Form::other);
    if (type != json::value_t::array) return;
    const auto data = root_.find("NIFTIData");
    try {
      if (data == root_.end()) throw std::runtime_error("no sizes yet");
      shape_ = read_shape(*data, path_);
      direct_ = true;
    } catch (const std::exception&) {
      kept_ = json::array();
      return;
    }
    // With the header already read, the grid is refused (or not) before any entry is stored.
    if (shape_.dims.size() == 3 && root_.contains("NIFTIHeader")) {
      std::array<float, 16> affine;
      AxisPerm perm{0, 1, 2};
      AxisSign sign{1, 1, 1};
      try {
        affine = read_affine(root_, path_);
        axes_to_canonical(affine, perm, sign, path_);
      } catch (const std::exception&) {
        return;  // refused in order after the parse
      }
      check_declared_grid(check_, affine, perm, {shape_.dims[0], shape_.dims[1], shape_.dims[2]});
      grid_checked_ = true;
    }
  }
  void entry(const json& e) override {
    if (!direct_) {
      kept_.push_back(e);
      return;
    }
    if (count_++ >= shape_.n || error_) return;
    const size_t at = static_cast<size_t>((count_ - 1) * shape_.k);
    if (at + shape_.k > bytes_.size()) {
      const size_t all = static_cast<size_t>(shape_.n * shape_.k);
      bytes_.resize(std::min(all, std::max<size_t>(2 * bytes_.size(), at + (64u << 10))));
    }
    try {
      store_entry(e, shape_.elem, shape_.type, Field{"NIFTIData._ArrayData_", path_}, bytes_.data() + at);
    } catch (...) {
      error_ = std::current_exception();
    }
  }

  // n x element-size little-endian bytes for the final sizes and type `a`.
  std::vector<uint8_t> take(const ArrayShape& a) {
    if (form_ == Form::other || (form_ == Form::binary && a.type != "uint8")) {
      throw std::runtime_error("_ArrayData_ has unexpected type");
    }
    if (form_ == Form::binary) {
      if (static_cast<int64_t>(bytes_.size()) != a.n) throw std::runtime_error("_ArrayData_ binary length mismatch");
      return std::move(bytes_);
    }
    if (!direct_) return decode_kept(a);
    if (shape_.dims != a.dims || shape_.type != a.type) {
      throw std::runtime_error("NIFTIData _ArraySize_ or _ArrayType_ given again after _ArrayData_: " + path_);
    }
    if (count_ != a.n) {
      throw std::runtime_error("_ArrayData_ length " + std::to_string(count_) + " != expected " +
                               std::to_string(a.n));
    }
    if (error_) std::rethrow_exception(error_);
    bytes_.resize(static_cast<size_t>(a.n * a.k));
    return std::move(bytes_);
  }

 private:
  enum class Form { entries, binary, other };
  void restart(Form f) {
    present_ = true;
    form_ = f;
    direct_ = false;
    bytes_ = {};
    kept_ = json();
    count_ = 0;
    error_ = nullptr;
  }

  std::vector<uint8_t> decode_kept(const ArrayShape& a) const {
    if (static_cast<int64_t>(kept_.size()) != a.n) {
      throw std::runtime_error("_ArrayData_ length " + std::to_string(kept_.size()) + " != expected " +
                               std::to_string(a.n));
    }
    const Field f{"NIFTIData._ArrayData_", path_};
    std::vector<uint8_t> bytes(static_cast<size_t>(a.n * a.k), 0);
    uint8_t* dst = bytes.data();
    for (const auto& v : kept_) {
      store_entry(v, a.elem, a.type, f, dst);
      dst += a.k;
    }
    return bytes;
  }

  const json& root_;
  const std::string& path_;
  const DeclaredGridCheck& check_;
  bool present_ = false;
  bool grid_checked_ = false;
  Form form_ = Form::other;
  bool direct_ = false;
  ArrayShape shape_;
  std::vector<uint8_t> bytes_;
  json kept_;
  int64_t count_ = 0;
  std::exception_ptr error_;
};

// The byte shuffle width: a JSON integer within 32 bits.
int32_t shuffle_width(const json& sh, const std::string& path) {
  if (!sh.is_number_integer()) throw std::runtime_error("_ArrayShuffle_ must be an integer");
  const Field f{"NIFTIData._ArrayShuffle_", path};
  if (sh.is_number_unsigned() ? sh.get<uint64_t>() > INT32_MAX
                              : sh.get<int64_t>() < INT32_MIN || sh.get<int64_t>() > INT32_MAX) {
    out_of_range(f, sh.dump(), kInt32Range);
  }
  return static_cast<int32_t>(sh.get<int64_t>());
}

std::vector<uint8_t> decode_zipped(const json& data, const ArrayShape& a, ZipSink& zip,
                                   const std::string& path) {
  const int64_t expected = a.n * a.k;
  const std::string zip_type =
      data.contains("_ArrayZipType_") ? data.at("_ArrayZipType_").get<std::string>() : "zlib";
  if (zip_type != "zlib") {
    throw std::runtime_error("unsupported _ArrayZipType_: " + zip_type + " (only 'zlib')");
  }
  std::vector<uint8_t> packed = zip.take();
  // A payload declared empty is still decoded, to report its length, but only so far.
  std::vector<uint8_t> bytes =
      expected == 0
          ? io_detail::zlib_decode_any(packed.data(), packed.size(), kEmptyPayloadCeiling)
          : io_detail::zlib_decode(packed.data(), packed.size(), static_cast<uint64_t>(expected));
  std::vector<uint8_t>().swap(packed);
  if (static_cast<int64_t>(bytes.size()) != expected) {
    throw std::runtime_error("_ArrayZipData_ decompressed to " + std::to_string(bytes.size()) +
                             " bytes, expected " + std::to_string(expected));
  }
  if (!data.contains("_ArrayShuffle_")) return bytes;
  const int32_t s = shuffle_width(data.at("_ArrayShuffle_"), path);
  if (s < 0) throw std::runtime_error("_ArrayShuffle_ negative (bit-shuffle) not supported");
  if (s == 0) return bytes;
  if (s != a.k) {
    throw std::runtime_error("_ArrayShuffle_=" + std::to_string(s) +
                             " does not match the element size for " + a.type + " (" +
                             std::to_string(a.k) + " bytes)");
  }
  std::vector<uint8_t> plain(bytes.size());
  byte_unshuffle(plain.data(), bytes.data(), a.n, static_cast<int>(a.k));
  return plain;
}

// Decodes the payload of an annotated array into n * element-size little-endian bytes.
std::vector<uint8_t> decode_payload(const json& data, const ArrayShape& a, ZipSink& zip, DataSink& direct,
                                    const std::string& path) {
  if (zip.present()) return decode_zipped(data, a, zip, path);
  if (direct.present()) return direct.take(a);
  throw std::runtime_error("NIFTIData has neither _ArrayZipData_ nor _ArrayData_");
}

// Fills `out` on the canonical grid from row-major elements over sizes (X, Y, Z), Z
// fastest: that is file order with the axes reversed, so the elements are converted and
// placed in one pass.
void reorient_row_major(const std::vector<uint8_t>& raw, const ArrayShape& a, const AxisPerm& perm,
                        const AxisSign& sign, Volume& out) {
  const AxisPerm p{perm[2], perm[1], perm[0]};
  const AxisSign g{sign[2], sign[1], sign[0]};
  const int64_t nx = a.dims[2], ny = a.dims[1], nz = a.dims[0];
  const uint8_t* s = raw.data();
  switch (a.elem) {
    case Elem::u8: copy_reorient_bytes_to_canonical<uint8_t>(s, nx, ny, nz, p, g, out); break;
    case Elem::i8: copy_reorient_bytes_to_canonical<int8_t>(s, nx, ny, nz, p, g, out); break;
    case Elem::i16: copy_reorient_bytes_to_canonical<int16_t>(s, nx, ny, nz, p, g, out); break;
    case Elem::u16: copy_reorient_bytes_to_canonical<uint16_t>(s, nx, ny, nz, p, g, out); break;
    case Elem::i32: copy_reorient_bytes_to_canonical<int32_t>(s, nx, ny, nz, p, g, out); break;
    case Elem::u32: copy_reorient_bytes_to_canonical<uint32_t>(s, nx, ny, nz, p, g, out); break;
    case Elem::f32: copy_reorient_bytes_to_canonical<float>(s, nx, ny, nz, p, g, out); break;
    case Elem::f64: copy_reorient_bytes_to_canonical<double>(s, nx, ny, nz, p, g, out); break;
    default: break;
  }
}

// What the reader keeps of a document: the affine, the annotated array's small members
// and, streamed, its payload; every other member is skipped unread.
io_detail::Member keep_member(const std::vector<std::string>& at, ZipSink& zip, DataSink& direct) {
  using io_detail::Keep;
  if (at.empty()) return {Keep::members};
  if (at.size() == 1) return {at[0] == "NIFTIHeader" || at[0] == "NIFTIData" ? Keep::members : Keep::skip};
  if (at.size() > 2) return {Keep::skip};
  const std::string& k = at[1];
  if (at[0] == "NIFTIHeader") return {k == "Affine" ? Keep::whole : Keep::skip};
  if (k == "_ArrayZipData_") return {Keep::stream, &zip};
  if (k == "_ArrayData_") return {Keep::stream, &direct};
  const bool small = k == "_ArrayType_" || k == "_ArraySize_" || k == "_ArrayZipType_" || k == "_ArrayShuffle_";
  return {small ? Keep::whole : Keep::skip};
}

// Builds the image from a parse that fills a root (kept members only) and the sinks.
template <typename Parse>
NiftiImage read_document(const Parse& parse, const std::string& path, const DeclaredGridCheck& check) {
  json root;
  ZipSink zip(path);
  DataSink direct(root, path, check);
  parse([&](const std::vector<std::string>& at) { return keep_member(at, zip, direct); }, root);
  if (!root.is_object() || !root.contains("NIFTIHeader") || !root.contains("NIFTIData")) {
    throw std::runtime_error("JNIfTI file must have NIFTIHeader and NIFTIData top-level fields");
  }
  NiftiImage img;
  img.affine = read_affine(root, path);
  const json& data = root.at("NIFTIData");
  const ArrayShape shape = read_shape(data, path);
  AxisPerm perm{0, 1, 2};
  AxisSign sign{1, 1, 1};
  if (shape.dims.size() == 3) {
    axes_to_canonical(img.affine, perm, sign, path);
    if (!direct.grid_checked()) {
      check_declared_grid(check, img.affine, perm, {shape.dims[0], shape.dims[1], shape.dims[2]});
    }
  }
  std::vector<uint8_t> raw = decode_payload(data, shape, zip, direct, path);
  root = json();
  const std::vector<int64_t>& dims = shape.dims;
  if (dims.size() != 3) {
    throw std::runtime_error("korvex JNIfTI input must be a 3D scalar volume (got rank " +
                             std::to_string(dims.size()) + ")");
  }
  if (shape.elem == Elem::i64 || shape.elem == Elem::u64) {
    throw std::runtime_error("unsupported _ArrayType_ in JNIfTI input: " + shape.type);
  }
  img.orig_dims = {dims[0], dims[1], dims[2]};
  img.canonical_affine = canonicalize_affine(img.affine, perm, sign, img.orig_dims);
  const auto& ca = img.canonical_affine;
  for (int c = 0; c < 3; ++c) {
    img.spacing[c] = std::sqrt((ca[c] * ca[c] + ca[4 + c] * ca[4 + c]) + ca[8 + c] * ca[8 + c]);
    if (!(std::isfinite(img.spacing[c]) && img.spacing[c] > 0.0f)) {
      throw std::runtime_error("voxel size must be positive and finite: " + path);
    }
  }
  reorient_row_major(raw, shape, perm, sign, img.vol);
  img.perm = perm;
  for (int a = 0; a < 3; ++a) img.flip[perm[a]] = sign[a];
  img.datatype = 0;
  return img;
}

}  // namespace

NiftiImage parse_jnifti_bytes(std::vector<uint8_t> bytes, bool binary, const std::string& path,
                              const DeclaredGridCheck& check) {
  return read_document(
      [&](const io_detail::MemberFilter& keep, json& root) {
        io_detail::parse_json_document(bytes, binary, path, keep, root);
        std::vector<uint8_t>().swap(bytes);
      },
      path, check);
}

// The file is parsed as it is read, never whole in memory.
NiftiImage load_jnifti_ras(const std::string& path, const DeclaredGridCheck& check) {
  const size_t len = path.size();
  const bool binary = len > 4 && (path.compare(len - 5, 5, ".bnii") == 0 ||
                                  path.compare(len - 5, 5, ".BNII") == 0);
  const io_detail::InputFile file(path, "failed to open " + path + " for reading", "failed to read " + path);
  return read_document(
      [&](const io_detail::MemberFilter& keep, json& root) {
        io_detail::parse_json_document(file, binary, path, keep, root);
      },
      path, check);
}

// ---- writing -----------------------------------------------------------------

namespace {

void add_row(json& table, int index, const char* label, const char* name, const char* velor_label,
             float r, float g, float b, float a) {
  json row = json::object();
  row["Label"] = label;
  row["Name"] = name;
  if (velor_label) row["VELORLabel"] = velor_label;
  row["RGBA"] = json::array({static_cast<double>(r), static_cast<double>(g),
                             static_cast<double>(b), static_cast<double>(a)});
  table[std::to_string(index)] = std::move(row);
}

json build_label_table(ClassSet cls, int classes) {
  json t = json::object();
  if (cls == ClassSet::spm6) {
    add_row(t, 0, "GM", "Gray matter", nullptr, 0.7f, 0.7f, 0.7f, 1.0f);
    add_row(t, 1, "WM", "White matter", nullptr, 0.95f, 0.95f, 0.95f, 1.0f);
    add_row(t, 2, "CSF", "Cerebrospinal fluid", nullptr, 0.0f, 0.6f, 0.9f, 1.0f);
    add_row(t, 3, "Bone", "Bone", nullptr, 0.9f, 0.85f, 0.55f, 1.0f);
    add_row(t, 4, "Soft", "Soft tissue", nullptr, 0.95f, 0.75f, 0.65f, 1.0f);
    add_row(t, 5, "Air", "Air", nullptr, 0.0f, 0.0f, 0.0f, 0.0f);
    return t;
  }
  if (classes != 18) return t;
  add_row(t, 0, "Background", "Background", "Background", 0.0f, 0.0f, 0.0f, 0.0f);
  add_row(t, 1, "GM", "Cerebral gray matter", "GM", 0.7f, 0.7f, 0.7f, 1.0f);
  add_row(t, 2, "WM", "Cerebral white matter", "WM", 0.95f, 0.95f, 0.95f, 1.0f);
  add_row(t, 3, "CSF", "Cerebrospinal fluid", "CSF", 0.0f, 0.6f, 0.9f, 1.0f);
  add_row(t, 4, "CSFv", "Ventricular cerebrospinal fluid", "CSFv", 0.0f, 0.3f, 0.7f, 1.0f);
  add_row(t, 5, "CerebellumGM", "Cerebellar gray matter", "CerGM", 0.55f, 0.55f, 0.55f, 1.0f);
  add_row(t, 6, "Thalamus", "Thalamus", "Thal", 0.8f, 0.4f, 0.3f, 1.0f);
  add_row(t, 7, "Pallidum", "Globus pallidus", "Pal", 0.95f, 0.6f, 0.1f, 1.0f);
  add_row(t, 8, "Putamen", "Putamen", "Put", 0.7f, 0.2f, 0.2f, 1.0f);
  add_row(t, 9, "Caudate", "Caudate nucleus", "Caud", 0.95f, 0.85f, 0.2f, 1.0f);
  add_row(t, 10, "Accumbens", "Nucleus accumbens", "Accu", 0.55f, 0.35f, 0.2f, 1.0f);
  add_row(t, 11, "Amygdala", "Amygdala", "Amyg", 0.45f, 0.85f, 0.45f, 1.0f);
  add_row(t, 12, "Hippocampus", "Hippocampus", "Hippo", 0.15f, 0.55f, 0.2f, 1.0f);
  add_row(t, 13, "Dura", "Dura mater", "Dura", 0.7f, 0.6f, 0.4f, 1.0f);
  add_row(t, 14, "Vascular", "Blood vessels", "Vascular", 0.8f, 0.05f, 0.05f, 1.0f);
  add_row(t, 15, "Skull", "Skull", "Skull", 0.9f, 0.85f, 0.55f, 1.0f);
  add_row(t, 16, "Head", "Extracranial soft tissue", "Head", 0.95f, 0.75f, 0.65f, 1.0f);
  add_row(t, 17, "Anomalies", "Anomalies", "Anomalies", 1.0f, 0.0f, 1.0f, 1.0f);
  return t;
}

json build_header(const NiftiImage& image, const std::vector<int64_t>& dims) {
  const auto& a = image.affine;
  json h = json::object();
  h["NIIHeaderSize"] = 348;
  h["Dim"] = dims;
  json rows = json::array();
  for (int r = 0; r < 3; ++r) {
    json row = json::array();
    for (int c = 0; c < 4; ++c) row.push_back(static_cast<double>(a[4 * r + c]));
    rows.push_back(std::move(row));
  }
  h["Affine"] = std::move(rows);
  json vox = json::array();
  for (int c = 0; c < 3; ++c) {
    const float len = std::sqrt((a[c] * a[c] + a[4 + c] * a[4 + c]) + a[8 + c] * a[8 + c]);
    vox.push_back(static_cast<double>(len));
  }
  h["VoxelSize"] = std::move(vox);
  const bool tpm = dims.size() == 4;
  h["DataType"] = tpm ? "single" : "uint8";
  h["BitDepth"] = tpm ? 32 : 8;
  return h;
}

void write_jnifti_root(const std::string& path, const json& root, bool binary) {
  const std::string open_error = "failed to open " + path + " for writing";
  const std::string write_error = "failed to write " + path;
  if (binary) {
    const std::vector<uint8_t> doc = json::to_bjdata(root, true, true);
    io_detail::write_whole_file(path, doc.data(), doc.size(), open_error, write_error);
  } else {
    const std::string doc = root.dump(-1, ' ', false, json::error_handler_t::strict);
    io_detail::write_whole_file(path, reinterpret_cast<const uint8_t*>(doc.data()), doc.size(),
                                open_error, write_error);
  }
}

void check_format(const std::string& format, const char* writer) {
  if (format != "jnii" && format != "bnii") {
    throw std::runtime_error(std::string(writer) + ": format must be 'jnii' or 'bnii' (got '" +
                             format + "')");
  }
}

// The header with its label table and the data object around the compressed payload.
void write_document(const std::string& path, const NiftiImage& image,
                    const std::vector<int64_t>& dims, std::vector<uint8_t> payload,
                    const std::string& format, ClassSet cls, int64_t classes, bool shuffle) {
  std::vector<uint8_t> packed = io_detail::zlib_encode(payload.data(), payload.size());
  std::vector<uint8_t>().swap(payload);
  json root = json::object();
  root["NIFTIHeader"] = build_header(image, dims);
  json table = build_label_table(
      cls, static_cast<int>(std::min<int64_t>(classes, std::numeric_limits<int>::max())));
  if (!table.empty()) root["NIFTIHeader"]["_DataInfo_"] = json{{"LabelTable", std::move(table)}};
  int64_t elements = 1;
  for (int64_t d : dims) elements *= d;
  json data = json::object();
  data["_ArrayType_"] = dims.size() == 4 ? "single" : "uint8";
  data["_ArraySize_"] = dims;
  data["_ArrayZipType_"] = "zlib";
  data["_ArrayZipSize_"] = json::array({1, elements});
  if (shuffle) data["_ArrayShuffle_"] = 4;
  if (format == "bnii") {
    data["_ArrayZipData_"] = json::binary(std::move(packed));
  } else {
    data["_ArrayZipData_"] = io_detail::base64_encode(packed.data(), packed.size());
  }
  std::vector<uint8_t>().swap(packed);
  root["NIFTIData"] = std::move(data);
  write_jnifti_root(path, root, format == "bnii");
}

}  // namespace

void save_jnifti_labels(const std::string& path, const NiftiImage& image, const uint8_t* labels,
                        const std::string& format, ClassSet cls, int classes) {
  check_format(format, "save_jnifti_labels");
  check_canonical_grid(image, path);
  const auto& d = image.orig_dims;
  std::vector<uint8_t> file(static_cast<size_t>(d[0] * d[1] * d[2]), 0);
  copy_reorient_from_canonical<uint8_t, uint8_t>(labels, image.vol.nz, image.vol.ny, image.vol.nx,
                                                 d[0], d[1], d[2], image.perm,
                                                 gathered_signs(image), file.data());
  const std::vector<int64_t> dims{d[0], d[1], d[2]};
  std::vector<uint8_t> rows = col_to_row_major(file.data(), dims);
  std::vector<uint8_t>().swap(file);
  write_document(path, image, dims, std::move(rows), format, cls, classes, false);
}

void save_jnifti_tpm(const std::string& path, const NiftiImage& image, const float* probs,
                     int64_t classes, const std::string& format, ClassSet cls, bool shuffle) {
  check_format(format, "save_jnifti_tpm");
  check_canonical_grid(image, path);
  if (classes < 0) {
    throw std::runtime_error("class count must not be negative: " + std::to_string(classes));
  }
  const auto& d = image.orig_dims;
  const int64_t n = d[0] * d[1] * d[2];
  const int64_t canon_n = image.vol.nz * image.vol.ny * image.vol.nx;
  std::vector<float> file(static_cast<size_t>(n * classes), 0.0f);
  const AxisSign sign = gathered_signs(image);
  for (int64_t c = 0; c < classes; ++c) {
    copy_reorient_from_canonical<float, float>(probs + c * canon_n, image.vol.nz, image.vol.ny,
                                               image.vol.nx, d[0], d[1], d[2], image.perm, sign,
                                               file.data() + c * n);
  }
  const std::vector<int64_t> dims{d[0], d[1], d[2], classes};
  std::vector<float> rows = col_to_row_major(file.data(), dims);
  std::vector<float>().swap(file);
  std::vector<uint8_t> payload(rows.size() * sizeof(float));
  if (shuffle) {
    byte_shuffle(payload.data(), reinterpret_cast<const uint8_t*>(rows.data()),
                 static_cast<int64_t>(rows.size()), 4);
  } else if (!rows.empty()) {
    std::memcpy(payload.data(), rows.data(), payload.size());
  }
  std::vector<float>().swap(rows);
  write_document(path, image, dims, std::move(payload), format, cls, classes, shuffle);
}

}  // namespace velor
