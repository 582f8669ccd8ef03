// The per-thread last OpenCL error record, filled by the OpenCL status check and read
// through the two plain functions of the public header.
#pragma once

#include <MNN/Interpreter.hpp>

namespace MNN {
// The last failed OpenCL status seen by this thread's status checks (0: none).
extern thread_local int gLastCLError;
}  // namespace MNN
