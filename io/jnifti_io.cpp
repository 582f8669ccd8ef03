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
// and, streamed, its payload; every other member is skipped unread.
io_detail::Member keep_member(const std::vector<std::string>& at, ZipSink& zip, DataSink& direct) {
  using io_detail::Keep;
  if (at.empty()) return {Keep::members, nullptr, kObjectBound};
  if (at.size() == 1) {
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

// As "_ArrayData_" entries begin: the sizes and type read so far, and, with the header
// already read, the declared grid refused (or not) before any entry is stored.
std::optional<ArrayShape> entries_shape(const json& root, const std::string& path,
                                        const DeclaredGridCheck& check, bool& grid_checked) {
  const auto data = root.find("NIFTIData");
  if (data == root.end()) return std::nullopt;
  ArrayShape shape;
  try {
    shape = io_detail::read_shape(*data, path);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (shape.dims.size() == 3 && root.contains("NIFTIHeader")) {
    std::array<float, 16> affine;
    AxisPerm perm{0, 1, 2};
    AxisSign sign{1, 1, 1};
    try {
      affine = read_affine(root, path);
      axes_to_canonical(affine, perm, sign, path);
    } catch (const std::exception&) {
      return shape;  // refused in order after the parse
    }
    check_declared_grid(check, affine, perm, {shape.dims[0], shape.dims[1], shape.dims[2]});
    grid_checked = true;
  }
  return shape;
}

// Builds the image from a parse that fills a root (kept members only) and the sinks.
template <typename Parse>
NiftiImage read_document(const Parse& parse, const std::string& path, const DeclaredGridCheck& check) {
  json root;
  ZipSink zip(path);
  bool grid_checked = false;
  DataSink direct([&] { return entries_shape(root, path, check, grid_checked); }, path);
  parse([&](const std::vector<std::string>& at) { return keep_member(at, zip, direct); }, root);
  if (!root.is_object() || !root.contains("NIFTIHeader") || !root.contains("NIFTIData")) {
    throw std::runtime_error("JNIfTI file must have NIFTIHeader and NIFTIData top-level fields");
  }
  NiftiImage img;
  img.affine = read_affine(root, path);
  const json& data = root.at("NIFTIData");
  const ArrayShape shape = io_detail::read_shape(data, path);
  AxisPerm perm{0, 1, 2};
  AxisSign sign{1, 1, 1};
  if (shape.dims.size() == 3) {
    axes_to_canonical(img.affine, perm, sign, path);
    if (!grid_checked) {
      check_declared_grid(check, img.affine, perm, {shape.dims[0], shape.dims[1], shape.dims[2]});
    }
  }
  std::vector<uint8_t> raw = io_detail::decode_payload(data, shape, zip, direct, path);
  root = json();
  const std::vector<int64_t>& dims = shape.dims;
  if (dims.size() != 3) {
    throw std::runtime_error("korvex JNIfTI input must be a 3D scalar volume (got rank " +
                             std::to_string(dims.size()) + ")");
  }
  if (shape.elem == Elem::i64 || shape.elem == Elem::u64) {
    throw std::runtime_error("unsupported _ArrayType_ in JNIfTI input: " + io_detail::shown(shape.type));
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
  io_detail::reorient_row_major(raw, shape, perm, sign, img.vol);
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

}  // namespace velor
