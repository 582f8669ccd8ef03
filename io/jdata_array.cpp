// Annotated-array payloads: element types, sizes, the zipped and the direct payload read as they stream
// past, byte unshuffle, and the row-major elements placed on the canonical grid.
#include "io/jdata_array.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "io/codec.h"

namespace velor::io_detail {

namespace {

using json = nlohmann::ordered_json;

// Most bytes a payload declared empty is decoded to before it is refused.
constexpr uint64_t kEmptyPayloadCeiling = 1u << 20;

// Two names map to each float type ("single" and "float32", "double" and "float64"); any other
// spelling, including a case variant, throws.
Elem elem_of(const std::string& t) {
  static const std::pair<const char*, Elem> names[] = {
      {"uint8", Elem::u8},   {"int8", Elem::i8},     {"int16", Elem::i16},
      {"uint16", Elem::u16}, {"int32", Elem::i32},   {"uint32", Elem::u32},
      {"single", Elem::f32}, {"float32", Elem::f32}, {"double", Elem::f64},
      {"float64", Elem::f64}, {"int64", Elem::i64},  {"uint64", Elem::u64}};
  for (const auto& n : names) {
    if (t == n.first) return n.second;
  }
  throw std::runtime_error("unsupported _ArrayType_: " + shown(t));
}

// The default covers f64, i64 and u64, the three 8-byte types.
int64_t elem_size(Elem e) {
  switch (e) {
    case Elem::u8: case Elem::i8: return 1;
    case Elem::i16: case Elem::u16: return 2;
    case Elem::i32: case Elem::u32: case Elem::f32: return 4;
    default: return 8;
  }
}

// memcpy because dst is an arbitrary byte offset into the payload, not aligned for T.
template <typename T>
void store(uint8_t* dst, T v) {
  std::memcpy(dst, &v, sizeof(T));
}

// One "_ArrayData_" entry written as a little-endian element.
void store_entry(const json& j, Elem e, const std::string& type, const Field& f, uint8_t* dst) {
  // Signed and unsigned 8- and 16-bit types share one path, keeping the low bits of
  // to_integer_bits. int64 and uint64 reach the default and throw, so elem_of accepts them but a
  // direct read refuses them.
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
    default: throw std::runtime_error("unsupported _ArrayType_ for direct read: " + shown(type));
  }
}

// Byte b of element e sits at src[b * count + e]; e.g. count 3, width 2, src {a0 b0 c0 a1 b1 c1}
// becomes dst {a0 a1 b0 b1 c0 c1}. Each iteration writes only its own element's width bytes, so
// the parallel loop has no overlapping writes.
void byte_unshuffle(uint8_t* dst, const uint8_t* src, int64_t count, int width) {
#pragma omp parallel for schedule(static)
  for (int64_t e = 0; e < count; ++e) {
    for (int b = 0; b < width; ++b) dst[e * width + b] = src[b * count + e];
  }
}

// Any overflow is refused as an oversized _ArraySize_, naming the file.
int64_t checked_mul(int64_t a, int64_t b, const std::string& path) {
  int64_t r;
  if (__builtin_mul_overflow(a, b, &r)) {
    throw std::runtime_error("NIFTIData _ArraySize_ too large: " + path);
  }
  return r;
}

// The byte shuffle width: a JSON integer within 32 bits.
int32_t shuffle_width(const json& sh, const std::string& path) {
  // The integer check comes first, then the range check, with unsigned JSON values compared
  // without a signed cast.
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
  // expected = n * k cannot overflow: read_shape already checked that product.
  const int64_t expected = a.n * a.k;
  // An absent _ArrayZipType_ is taken as zlib.
  const std::string zip_type =
      data.contains("_ArrayZipType_") ? data.at("_ArrayZipType_").get<std::string>() : "zlib";
  if (zip_type != "zlib") {
    throw std::runtime_error("unsupported _ArrayZipType_: " + shown(zip_type) + " (only 'zlib')");
  }
  // take() throws for a payload of the wrong JSON type, or rethrows the first bad entry, before
  // any decoding.
  std::vector<uint8_t> packed = zip.take();
  // A payload declared empty is still decoded, to report its length, but only so far.
  std::vector<uint8_t> bytes =
      expected == 0
          ? zlib_decode_any(packed.data(), packed.size(), kEmptyPayloadCeiling)
          : zlib_decode(packed.data(), packed.size(), static_cast<uint64_t>(expected));
  // Releases the compressed bytes before the unshuffle allocates a second full-size buffer,
  // lowering the peak.
  std::vector<uint8_t>().swap(packed);
  if (static_cast<int64_t>(bytes.size()) != expected) {
    throw std::runtime_error("_ArrayZipData_ decompressed to " + std::to_string(bytes.size()) +
                             " bytes, expected " + std::to_string(expected));
  }
  // Absent or 0 means no shuffle. A negative width is bit-shuffle and is refused. Any other width
  // must equal the element size, e.g. 4 for float32.
  if (!data.contains("_ArrayShuffle_")) return bytes;
  const int32_t s = shuffle_width(data.at("_ArrayShuffle_"), path);
  if (s < 0) throw std::runtime_error("_ArrayShuffle_ negative (bit-shuffle) not supported");
  if (s == 0) return bytes;
  if (s != a.k) {
    throw std::runtime_error("_ArrayShuffle_=" + std::to_string(s) +
                             " does not match the element size for " + shown(a.type) + " (" +
                             std::to_string(a.k) + " bytes)");
  }
  std::vector<uint8_t> plain(bytes.size());
  byte_unshuffle(plain.data(), bytes.data(), a.n, static_cast<int>(a.k));
  return plain;
}

}  // namespace

// n starts at 1, so an empty _ArraySize_ gives one element.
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
  // The 4-byte float copy is checked too, even when the payload is smaller, so the volume built
  // later cannot overflow.
  checked_mul(a.n, 4, path);  // the single-precision copy
  a.elem = elem_of(a.type);
  a.k = elem_size(a.elem);
  checked_mul(a.n, a.k, path);
  return a;
}

// restart frees the buffers; present_ is then cleared so the field reads as absent.
void ZipSink::reset() {
  restart(Form::other);
  present_ = false;
}

void ZipSink::scalar(json&& v) {
  // A binary value is kept as bytes and a string as base64 text, decoded only by take(). Anything
  // else becomes Form::other, which take() refuses.
  restart(v.is_binary() ? Form::bytes : v.is_string() ? Form::base64 : Form::other);
  if (v.is_binary()) bytes_ = std::move(v.get_binary());
  if (v.is_string()) text_ = std::move(v.get_ref<std::string&>());
}

// Only an array collects entries; an object or other container becomes Form::other.
void ZipSink::container(json::value_t type) {
  restart(type == json::value_t::array ? Form::bytes : Form::other);
}

// Once an entry fails, the rest are ignored. Only the low 8 bits are kept, so 300 gives 44 and -1
// gives 255.
void ZipSink::entry(const json& e) {
  if (error_) return;
  try {
    bytes_.push_back(static_cast<uint8_t>(to_i32(e, field_) & 0xFF));
  } catch (...) {
    error_ = std::current_exception();
  }
}

// The type check comes before the stored entry error, so a wrong type is reported first.
std::vector<uint8_t> ZipSink::take() {
  if (form_ == Form::other) throw std::runtime_error("_ArrayZipData_ has unexpected type");
  if (error_) std::rethrow_exception(error_);
  if (form_ == Form::base64) return base64_decode(text_);
  return std::move(bytes_);
}

// Swapping with empty objects frees capacity, which clear() would keep. Any value marks the field
// present, even one of the wrong type, so decode_payload still picks it and take() reports the
// type.
void ZipSink::restart(Form f) {
  present_ = true;
  form_ = f;
  std::vector<uint8_t>().swap(bytes_);
  std::string().swap(text_);
  error_ = nullptr;
}

void DataSink::reset() {
  restart(Form::other);
  present_ = false;
}

// Only array entries can need a second read. Binary and other forms are judged by take() itself.
bool DataSink::again(const ArrayShape& a) const {
  return form_ == Form::entries && (!direct_ || shape_.dims != a.dims || shape_.type != a.type);
}

void DataSink::scalar(json&& v) {
  restart(v.is_binary() ? Form::binary : Form::other);
  if (v.is_binary()) bytes_ = std::move(v.get_binary());
}

// convert_to's shape wins over the callback. With neither, direct_ stays false and entry() skips
// every entry.
void DataSink::container(json::value_t type) {
  restart(type == json::value_t::array ? Form::entries : Form::other);
  if (type != json::value_t::array) return;
  std::optional<ArrayShape> shape = given_ ? given_ : ready_();
  if (!shape) return;
  shape_ = std::move(*shape);
  direct_ = true;
}

// count_ grows only when converting, but then for every entry, past n and after an error too. This
// lets take() report the true length.
void DataSink::entry(const json& e) {
  if (!direct_ || count_++ >= shape_.n || error_) return;
  const size_t at = static_cast<size_t>((count_ - 1) * shape_.k);
  // The buffer doubles, growing by at least 64 KiB, capped at n * k. E.g. k = 4: the first entry
  // resizes it to min(n * 4, 65536).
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

// Binary _ArrayData_ is accepted only as uint8 and must hold exactly n bytes.
std::vector<uint8_t> DataSink::take(const ArrayShape& a) {
  if (form_ == Form::other || (form_ == Form::binary && a.type != "uint8")) {
    throw std::runtime_error("_ArrayData_ has unexpected type");
  }
  if (form_ == Form::binary) {
    if (static_cast<int64_t>(bytes_.size()) != a.n) throw std::runtime_error("_ArrayData_ binary length mismatch");
    return std::move(bytes_);
  }
  // A length mismatch is reported before a conversion error, keeping the documented order of
  // checks.
  if (count_ != a.n) {
    throw std::runtime_error("_ArrayData_ length " + std::to_string(count_) + " != expected " +
                             std::to_string(a.n));
  }
  if (error_) std::rethrow_exception(error_);
  bytes_.resize(static_cast<size_t>(a.n * a.k));
  return std::move(bytes_);
}

// direct_ stays false until container() finds a shape, so a scalar never converts entries.
void DataSink::restart(Form f) {
  present_ = true;
  form_ = f;
  direct_ = false;
  std::vector<uint8_t>().swap(bytes_);
  count_ = 0;
  error_ = nullptr;
}

std::vector<uint8_t> decode_payload(const json& data, const ArrayShape& a, ZipSink& zip, DataSink& direct,
                                    const std::string& path) {
  // When both fields were met, _ArrayZipData_ wins.
  if (zip.present()) return decode_zipped(data, a, zip, path);
  if (direct.present()) return direct.take(a);
  throw std::runtime_error("NIFTIData has neither _ArrayZipData_ nor _ArrayData_");
}

// Row-major elements over sizes (X, Y, Z), Z fastest, are file order with the axes
// reversed, so the elements are converted and placed in one pass.
void reorient_row_major(const std::vector<uint8_t>& raw, const ArrayShape& a, const AxisPerm& perm,
                        const AxisSign& sign, Volume& out) {
  // The sizes are listed slowest axis first, so the last one varies fastest and becomes x; perm
  // and sign are reversed to match.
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
    // int64 and uint64 have no case here, so out is left unfilled for them.
    default: break;
  }
}

}  // namespace velor::io_detail
