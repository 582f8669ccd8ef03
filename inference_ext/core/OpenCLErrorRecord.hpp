// Declaration of the per-thread last OpenCL error record, filled by the OpenCL status check.
#pragma once

namespace MNN {
// The last failed OpenCL status seen by this thread's status checks (0: none).
extern thread_local int gLastCLError;
}  // namespace MNN
