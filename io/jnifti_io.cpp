// The JNIfTI reader: a document parsed as it is read, its header's affine and its annotated array taken,
// the declared grid checked before the payload is decoded, the voxels placed on the canonical grid.
#include "io/jnifti_io.h"

#include <cmath>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>

#include "io/file_bytes.h"
#include "io/jdata_array.h"
#include "io/jdata_number.h"
#include "io/json_doc.h"

namespace velor {

namespace {

using json = nlohmann::ordered_json;
using io_detail::ArrayShape;
using io_detail::DataSink;
using io_detail::Elem;
using io_detail::Field;
using io_detail::ZipSink;
using io_detail::to_float;
using io_detail::to_u64;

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

// The bounds of what the reader keeps whole: an affine of 4x4 numbers with its annotation
// (20 values as nested rows), sizes of up to 8 entries, and names (of types, and the keys
// asked for) of a few dozen bytes.
constexpr uint64_t kNameBytes = 64;
constexpr io_detail::Bound kAffineBound{32, kNameBytes};
constexpr io_detail::Bound kSmallBound{8, kNameBytes};
constexpr io_detail::Bound kObjectBound{UINT64_MAX, kNameBytes};

// What the reader keeps of a document: the affine, the annotated array's small members
// and, streamed, its payload; every other member is skipped unread. A member given again
// replaces the earlier one, as the JSON library has it: a later "NIFTIData" replaces an
// earlier one with its payload.
io_detail::Member keep_member(const std::vector<std::string>& at, ZipSink& zip, DataSink& direct) {
  using io_detail::Keep;
  if (at.empty()) return {Keep::members, nullptr, kObjectBound};
  if (at.size() == 1) {
    if (at[0] == "NIFTIData") {
      zip.reset();
      direct.reset();
    }
    const bool kept = at[0] == "NIFTIHeader" || at[0] == "NIFTIData";
    return {kept ? Keep::members : Keep::skip, nullptr, kObjectBound};
  }
  if (at.size() > 2) return {Keep::skip};
  const std::string& k = at[1];
  if (at[0] == "NIFTIHeader") return {k == "Affine" ? Keep::whole : Keep::skip, nullptr, kAffineBound};
  if (k == "_ArrayZipData_") return {Keep::stream, &zip};
  if (k == "_ArrayData_") return {Keep::stream, &direct, {UINT64_MAX, 0}};  // a string is unexpected, whatever it holds
  const bool small = k == "_ArrayType_" || k == "_ArraySize_" || k == "_ArrayZipType_" || k == "_ArrayShuffle_";
  return {small ? Keep::whole : Keep::skip, nullptr, kSmallBound};
}

// What a document declares of its grid, checked.
struct Declared {
  std::array<float, 16> affine;
  ArrayShape shape;
  AxisPerm perm{0, 1, 2};
  AxisSign sign{1, 1, 1};
};

// Reads and checks the header and the annotated array's sizes and type of a parsed
// document, then hands a 3-D grid to the check, with the `compressed` bytes of its
// payload when it is zipped (0 when it is not).
Declared declared_grid(const json& root, const std::string& path, const DeclaredGridCheck& check,
                       uint64_t compressed) {
  if (!root.is_object() || !root.contains("NIFTIHeader") || !root.contains("NIFTIData")) {
    throw std::runtime_error("JNIfTI file must have NIFTIHeader and NIFTIData top-level fields");
  }
  Declared d;
  d.affine = read_affine(root, path);
  d.shape = io_detail::read_shape(root.at("NIFTIData"), path);
  if (d.shape.dims.size() == 3) {
    axes_to_canonical(d.affine, d.perm, d.sign, path);
    const uint64_t decoded = compressed == 0 ? 0 : static_cast<uint64_t>(d.shape.n * d.shape.k);
    check_declared_grid(check, d.affine, d.perm, {d.shape.dims[0], d.shape.dims[1], d.shape.dims[2]},
                        compressed, decoded);
  }
  return d;
}

// As "_ArrayData_" entries begin: the sizes and type to convert them to as they are read.
// A 3-D grid must have come before them with its header and have passed the check (which
// may refuse it here, before any entry is stored); otherwise they wait for a second reading.
std::optional<ArrayShape> entries_shape(const json& root, const std::string& path,
                                        const DeclaredGridCheck& check) {
  const auto data = root.find("NIFTIData");
  if (data == root.end()) return std::nullopt;
  ArrayShape shape;
  std::array<float, 16> affine;
  AxisPerm perm{0, 1, 2};
  AxisSign sign{1, 1, 1};
  try {
    shape = io_detail::read_shape(*data, path);
    if (shape.dims.size() != 3) return shape;
    if (!root.contains("NIFTIHeader")) return std::nullopt;
    affine = read_affine(root, path);
    axes_to_canonical(affine, perm, sign, path);
  } catch (const std::exception&) {
    return std::nullopt;  // refused in order after the parse
  }
  check_declared_grid(check, affine, perm, {shape.dims[0], shape.dims[1], shape.dims[2]});
  return shape;
}

// The image from the element bytes of a declared grid.
NiftiImage build_image(const Declared& d, const std::vector<uint8_t>& raw, const std::string& path) {
  const std::vector<int64_t>& dims = d.shape.dims;
  if (dims.size() != 3) {
    throw std::runtime_error("korvex JNIfTI input must be a 3D scalar volume (got rank " +
                             std::to_string(dims.size()) + ")");
  }
  if (d.shape.elem == Elem::i64 || d.shape.elem == Elem::u64) {
    throw std::runtime_error("unsupported _ArrayType_ in JNIfTI input: " + io_detail::shown(d.shape.type));
  }
  NiftiImage img;
  img.affine = d.affine;
  img.orig_dims = {dims[0], dims[1], dims[2]};
  img.canonical_affine = canonicalize_affine(img.affine, d.perm, d.sign, img.orig_dims);
  img.spacing = column_lengths(img.canonical_affine);
  for (int c = 0; c < 3; ++c) {
    if (!(std::isfinite(img.spacing[c]) && img.spacing[c] > 0.0f)) {
      throw std::runtime_error("voxel size must be positive and finite: " + path);
    }
  }
  io_detail::reorient_row_major(raw, d.shape, d.perm, d.sign, img.vol);
  img.perm = d.perm;
  for (int a = 0; a < 3; ++a) img.flip[d.perm[a]] = d.sign[a];
  img.datatype = 0;
  return img;
}

// Builds the image from a source whose parse fills a root (kept members only) and the
// sinks. Entries of "_ArrayData_" that came before what they are converted to (or before
// sizes or a type given again) are read in a second parse, once the grid has passed.
template <typename Source>
NiftiImage read_document(Source& source, const std::string& path, const DeclaredGridCheck& check) {
  json root;
  ZipSink zip(path);
  DataSink direct([&] { return entries_shape(root, path, check); }, path);
  const io_detail::MemberFilter keep = [&](const std::vector<std::string>& at) {
    return keep_member(at, zip, direct);
  };
  for (bool second = false;; second = true) {
    source.parse(keep, root);
    const Declared d = declared_grid(root, path, check, zip.present() ? zip.compressed_size() : 0);
    if (zip.present() || !direct.present() || !direct.again(d.shape)) {
      source.release();
      std::vector<uint8_t> raw = io_detail::decode_payload(root.at("NIFTIData"), d.shape, zip, direct, path);
      root = json();
      return build_image(d, raw, path);
    }
    if (second) throw std::runtime_error("JNIfTI file changed while it was being read: " + path);
    direct.convert_to(d.shape);
  }
}

// A document's bytes in memory, released once parsed for the last time.
struct BytesSource {
  std::vector<uint8_t> bytes;
  bool binary;
  const std::string& path;
  void parse(const io_detail::MemberFilter& keep, json& root) {
    io_detail::parse_json_document(bytes, binary, path, keep, root);
  }
  void release() { std::vector<uint8_t>().swap(bytes); }
};

// A file, parsed as it is read: never whole in memory.
struct FileSource {
  const io::InputFile& file;
  bool binary;
  const std::string& path;
  void parse(const io_detail::MemberFilter& keep, json& root) {
    io_detail::parse_json_document(file, binary, path, keep, root);
  }
  void release() {}
};

// Reads through `read`; every refusal names the file: the JSON library's own errors
// (type errors of values of the wrong kind) and the messages that do not yet name it get
// its path added.
template <typename Read>
NiftiImage naming_file(const std::string& path, const Read& read) {
  try {
    return read();
  } catch (const nlohmann::json::exception& e) {
    throw std::runtime_error(std::string(e.what()) + ": " + path);
  } catch (...) {
    io::rethrow_naming(path);
  }
}

}  // namespace

NiftiImage parse_jnifti_bytes(std::vector<uint8_t> bytes, bool binary, const std::string& path,
                              const DeclaredGridCheck& check) {
  return naming_file(path, [&] {
    BytesSource source{std::move(bytes), binary, path};
    return read_document(source, path, check);
  });
}

NiftiImage load_jnifti_ras(const std::string& path, const DeclaredGridCheck& check) {
  const size_t len = path.size();
  const bool binary = len > 4 && (path.compare(len - 5, 5, ".bnii") == 0 ||
                                  path.compare(len - 5, 5, ".BNII") == 0);
  return naming_file(path, [&] {
    const io::InputFile file(path, "failed to open " + path + " for reading", "failed to read " + path);
    FileSource source{file, binary, path};
    return read_document(source, path, check);
  });
}

}  // namespace velor
