// JNIfTI readers and writers: ".jnii" JSON text and ".bnii" BJData.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "io/orient.h"

namespace velor {

// Reads a JNIfTI file onto the canonical grid: BJData when the name ends in ".bnii" or
// ".BNII", else JSON text. `check`, when set, sees the declared canonical sizes of a 3-D
// volume before its payload is decoded or stored: a document whose "_ArrayData_"
// entries come before its sizes, type or header is read a second time for them, after
// the check (and refused when it has changed in between). A member given twice counts
// as given last; the members kept whole (the affine, the sizes, the type names, the
// shuffle width) are refused past a small bound as they are read.
NiftiImage load_jnifti_ras(const std::string& path, const DeclaredGridCheck& check = {});
// The same from the document's bytes already in memory, as BJData when
// `binary`; `path` only names the source in error messages.
NiftiImage parse_jnifti_bytes(std::vector<uint8_t> bytes, bool binary, const std::string& path,
                              const DeclaredGridCheck& check = {});
// format is "jnii" or "bnii"; classes is the network's class count.
void save_jnifti_labels(const std::string& path, const NiftiImage& image, const uint8_t* labels,
                        const std::string& format, ClassSet cls, int classes);
void save_jnifti_tpm(const std::string& path, const NiftiImage& image, const float* probs,
                     int64_t classes, const std::string& format, ClassSet cls, bool shuffle);

}  // namespace velor
