// Stand-in for the file readers and writers until they are part of the build.
#include <stdexcept>
#include <string>

#include "io/jnifti_io.h"
#include "io/nifti_io.h"

namespace velor {

// Each reader and writer below throws std::runtime_error with the path appended to its message,
// without opening the file, so what() shows which file was asked for.
NiftiImage load_nifti_ras(const std::string& path) {
  throw std::runtime_error("NIfTI reading is not available in this build yet: " + path);
}
// The header and label buffer are ignored, and nothing is written.
void save_nifti_labels(const std::string& path, const NiftiImage&, const uint8_t*) {
  throw std::runtime_error("NIfTI writing is not available in this build yet: " + path);
}
// The float buffer and the int64_t argument are unnamed and never read.
void save_nifti_tpm(const std::string& path, const NiftiImage&, const float*, int64_t) {
  throw std::runtime_error("NIfTI writing is not available in this build yet: " + path);
}
// No NiftiImage is ever returned, so callers only reach the catch path.
NiftiImage load_jnifti_ras(const std::string& path) {
  throw std::runtime_error("JNIfTI reading is not available in this build yet: " + path);
}
void save_jnifti_labels(const std::string& path, const NiftiImage&, const uint8_t*,
                        const std::string&, ClassSet, int) {
  throw std::runtime_error("JNIfTI writing is not available in this build yet: " + path);
}
void save_jnifti_tpm(const std::string& path, const NiftiImage&, const float*, int64_t,
                     const std::string&, ClassSet, bool) {
  throw std::runtime_error("JNIfTI writing is not available in this build yet: " + path);
}

}  // namespace velor
