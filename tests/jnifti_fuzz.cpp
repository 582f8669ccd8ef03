// libFuzzer target: arbitrary JSON text or BJData (chosen by the first byte) through the JNIfTI reader.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <vector>

#include "io/jnifti_io.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool binary = data[0] & 1;
  try {
    velor::parse_jnifti_bytes(std::vector<uint8_t>(data + 1, data + size), binary, "fuzz.jnii");
  } catch (const std::exception&) {
  }
  return 0;
}
