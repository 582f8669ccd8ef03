// JData annotated arrays of a JNIfTI document: element types, sizes, and the payload taken from
// "_ArrayZipData_" or "_ArrayData_" as the parse streams it, decoded into little-endian element bytes.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "io/jdata_number.h"
#include "io/json_doc.h"
#include "io/orient.h"

namespace velor::io_detail {

enum class Elem { u8, i8, i16, u16, i32, u32, f32, f64, i64, u64 };

// The sizes and element type of an annotated array.
struct ArrayShape {
  std::vector<int64_t> dims;
  std::string type;
  Elem elem = Elem::u8;
  int64_t n = 1;  // element count
  int64_t k = 1;  // element size in bytes
};

// Reads "_ArraySize_" and "_ArrayType_" of the annotated array `data`, refusing sizes
// whose element count, byte count or single-precision copy would not fit a signed 64-bit
// integer, and type names outside the table.
ArrayShape read_shape(const nlohmann::ordered_json& data, const std::string& path);

// "_ArrayZipData_" as the parse reads it: its bytes, one per entry of an array, or its
// base64 text; an entry's refusal is kept for when the bytes are asked for. The last
// value read is the one kept.
class ZipSink : public ValueSink {
 public:
  explicit ZipSink(const std::string& path) : field_{"NIFTIData._ArrayZipData_", path} {}

  // Forgets what was read, its memory included.
  void reset();
  bool present() const { return present_; }

  void scalar(nlohmann::ordered_json&& v) override;
  void container(nlohmann::ordered_json::value_t type) override;
  void entry(const nlohmann::ordered_json& e) override;

  // The compressed bytes.
  std::vector<uint8_t> take();
  // How many compressed bytes were read (a base64 text's as it decodes), before take().
  uint64_t compressed_size() const {
    return form_ == Form::base64 ? text_.size() / 4 * 3 : bytes_.size();
  }

 private:
  enum class Form { bytes, base64, other };
  void restart(Form f);

  Field field_;
  bool present_ = false;
  Form form_ = Form::other;
  std::vector<uint8_t> bytes_;
  std::string text_;
  std::exception_ptr error_;
};

// "_ArrayData_" as the parse reads it; the last value read is the one kept. When the
// entries begin with the sizes and type to convert them to known (from convert_to, else
// from `ready`), each entry goes straight into the element bytes, which grow with the
// entries present and never past the declared count; otherwise the entries are left
// unread, for a second reading. Refusals wait for the payload to be asked for, so that
// they come in the order of the checks.
class DataSink : public ValueSink {
 public:
  // The sizes and type the entries are converted to as they are read, or none.
  using Ready = std::function<std::optional<ArrayShape>()>;
  DataSink(Ready ready, const std::string& path) : ready_(std::move(ready)), path_(path) {}

  // Forgets what was read, its memory included.
  void reset();
  // Entries read from now on are converted to `a`, whatever `ready` says.
  void convert_to(const ArrayShape& a) { given_ = a; }
  bool present() const { return present_; }
  // Whether the entries must be read again to be had as sizes and type `a`: they were
  // left unread, or converted to others.
  bool again(const ArrayShape& a) const;

  void scalar(nlohmann::ordered_json&& v) override;
  void container(nlohmann::ordered_json::value_t type) override;
  void entry(const nlohmann::ordered_json& e) override;

  // n x element-size little-endian bytes for the final sizes and type `a` (not again(a)).
  std::vector<uint8_t> take(const ArrayShape& a);

 private:
  enum class Form { entries, binary, other };
  void restart(Form f);

  Ready ready_;
  const std::string& path_;
  std::optional<ArrayShape> given_;
  bool present_ = false;
  Form form_ = Form::other;
  bool direct_ = false;  // the entries are being converted to shape_
  ArrayShape shape_;
  std::vector<uint8_t> bytes_;
  int64_t count_ = 0;
  std::exception_ptr error_;
};

// Decodes the payload of the annotated array `data` of shape `a` into n x element-size
// little-endian bytes, unshuffled: from "_ArrayZipData_" when the parse met it, else from
// "_ArrayData_".
std::vector<uint8_t> decode_payload(const nlohmann::ordered_json& data, const ArrayShape& a, ZipSink& zip,
                                    DataSink& direct, const std::string& path);

// Fills `out` on the canonical grid from the row-major elements `raw` of a 3-D array of
// shape `a` (sizes X, Y, Z, Z fastest), converting them to float.
void reorient_row_major(const std::vector<uint8_t>& raw, const ArrayShape& a, const AxisPerm& perm,
                        const AxisSign& sign, Volume& out);

}  // namespace velor::io_detail
