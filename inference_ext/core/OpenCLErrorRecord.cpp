// The per-thread record of the last failed OpenCL status and its two plain accessors.
#include "core/OpenCLErrorRecord.hpp"

namespace MNN {
thread_local int gLastCLError = 0;
}  // namespace MNN

extern "C" int velor_mnn_get_last_cl_error() { return MNN::gLastCLError; }

extern "C" void velor_mnn_clear_last_cl_error() { MNN::gLastCLError = 0; }
