// The JNIfTI writers: label and probability maps back on the input's grid, as JData annotated arrays with
// a zlib payload, a NIfTI-style header and a label table, in JSON text or BJData.
#include "io/jnifti_io.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "io/codec.h"
#include "io/file_bytes.h"

namespace velor {

namespace {

using json = nlohmann::ordered_json;

// Transposes `count` elements of `width` bytes each, so that byte b of every element lies
// together: byte b of element e goes to b*count + e. For count 3 and width 4, byte 2 of element 1
// lands at 7. Each element writes only its own destination bytes, so the parallel iterations never
// overlap.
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
  // An empty size list gives n = 1, and then the single element is copied.
  int64_t n = 1;
  for (int64_t s : size) n *= s;
  std::vector<T> out(static_cast<size_t>(n));
  // A zero-length axis returns early, before the axis counters are used.
  if (n == 0) return out;
  std::vector<int64_t> q(size.size(), 0);
  int64_t pos = 0;
  // Works like an odometer: after each store, axis 0 advances by its stride. When an axis wraps,
  // its whole span is undone and the carry moves to the next axis. For size {2,3} with stride
  // {3,1}, the sources land at 0, 3, 1, 4, 2, 5.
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
  // Row-major strides: the last axis steps by 1 and each earlier axis by the product of the later
  // sizes, so {2,3,4} gives {12,4,1}. The source is walked first-axis-fastest, so every element
  // lands at its row-major position.
  for (size_t k = dims.size(); k-- > 0;) {
    stride[k] = r;
    r *= dims[k];
  }
  return scatter(src, dims, stride);
}

// Rows are keyed by their index as a string. VELORLabel is written only when it is given, and the
// colour components are widened to double.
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
  // The spm6 set always gets its six rows, whatever `classes` says. Any other set gets the 18-row
  // table only when classes is exactly 18, and otherwise an empty table, which write_document
  // leaves out.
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
  // The header records the input's own affine as three rows, not the canonical one. A 4-D `dims`
  // marks a probability map, which is stored as single, and otherwise the data is uint8.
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
  for (const float len : column_lengths(a)) vox.push_back(static_cast<double>(len));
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
    // to_bjdata is called with both the size and the type optimisations on. The text form is
    // dumped compact, and with the strict handler an invalid UTF-8 string throws rather than being
    // written.
    const std::vector<uint8_t> doc = json::to_bjdata(root, true, true);
    io::write_whole_file(path, doc.data(), doc.size(), open_error, write_error);
  } else {
    const std::string doc = root.dump(-1, ' ', false, json::error_handler_t::strict);
    io::write_whole_file(path, reinterpret_cast<const uint8_t*>(doc.data()), doc.size(),
                                open_error, write_error);
  }
}

void check_format(const std::string& format, const char* writer) {
  // The format is checked before any buffer is built or any file is opened.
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
  // Swapping with an empty vector releases the uncompressed buffer's memory, which clear() would
  // keep, before the document is built.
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
  // The zip size counts elements, not bytes: a 10x10x10 map with 2 classes gives [1, 2000].
  data["_ArrayZipSize_"] = json::array({1, elements});
  // Width 4 matches the float bytes that save_jnifti_tpm shuffles; the labels writer never
  // shuffles.
  if (shuffle) data["_ArrayShuffle_"] = 4;
  if (format == "bnii") {
    data["_ArrayZipData_"] = json::binary(std::move(packed));
  } else {
    data["_ArrayZipData_"] = io_detail::base64_encode(packed.data(), packed.size());
  }
  // This releases the compressed bytes in both branches, whether they were moved into the binary
  // value or only read for base64.
  std::vector<uint8_t>().swap(packed);
  root["NIFTIData"] = std::move(data);
  write_jnifti_root(path, root, format == "bnii");
}

}  // namespace

void save_jnifti_labels(const std::string& path, const NiftiImage& image, const uint8_t* labels,
                        const std::string& format, ClassSet cls, int classes) {
  check_format(format, "save_jnifti_labels");
  // The grid is checked before any reorientation reads the canonical volume.
  check_canonical_grid(image, path);
  const auto& d = image.orig_dims;
  // The labels are copied back to the input's axis order, first axis fastest, and then rewritten
  // row-major, as the annotated array declares.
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
  // A negative count is refused before it can enter the buffer-size product.
  if (classes < 0) {
    throw std::runtime_error("class count must not be negative: " + std::to_string(classes));
  }
  const auto& d = image.orig_dims;
  const int64_t n = d[0] * d[1] * d[2];
  // Each class occupies n values in the input's axes but canon_n values on the canonical grid, so
  // class c is read from c*canon_n and written at c*n.
  const int64_t canon_n = image.vol.nz * image.vol.ny * image.vol.nx;
  std::vector<float> file(static_cast<size_t>(n * classes), 0.0f);
  const AxisSign sign = gathered_signs(image);
  for (int64_t c = 0; c < classes; ++c) {
    copy_reorient_from_canonical<float, float>(probs + c * canon_n, image.vol.nz, image.vol.ny,
                                               image.vol.nx, d[0], d[1], d[2], image.perm, sign,
                                               file.data() + c * n);
  }
  // With the class axis last, row-major order puts the class values of each voxel next to each
  // other.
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
  // The floats are released before compression, so only the payload and its compressed form are
  // held together.
  std::vector<float>().swap(rows);
  write_document(path, image, dims, std::move(payload), format, cls, classes, shuffle);
}

}  // namespace velor
