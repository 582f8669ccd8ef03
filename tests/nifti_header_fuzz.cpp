// libFuzzer target: arbitrary bytes through the NIfTI-1 header parser and voxel read.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <vector>

#include "io/nifti_io.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    velor::parse_nifti_bytes(std::vector<uint8_t>(data, data + size), "fuzz.nii");
  } catch (const std::exception&) {
  }
  return 0;
}
