// Local work-size choice for kernel launches, tuned by the GPU mode and kept in the tuning records.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "opencl/OpenCLRuntime.hpp"

namespace MNN {
namespace OpenCL {

// Cuts a local size down to the limits: while the product exceeds maxWorkGroupSize the
// last dimension is halved, down to 1; then, while the product still exceeds it or a
// dimension exceeds its device limit, the largest offending dimension is halved.
std::vector<uint32_t> fitLocalSize(std::vector<uint32_t> local, uint32_t maxWorkGroupSize,
                                   const std::vector<uint32_t>& maxItemSizes);

// fitLocalSize with the kernel's work-group limit on the runtime's device
// (CL_KERNEL_WORK_GROUP_SIZE, never above the device's) and the device's
// per-dimension limits (CL_DEVICE_MAX_WORK_ITEM_SIZES): what every launch uses.
std::vector<uint32_t> fitLaunchLocal(const std::vector<uint32_t>& local, OpenCLRuntime* runtime,
                                     const std::shared_ptr<KernelWrap>& kernel);

// The untuned choice for a global size (2 or 3 dimensions), within the limits.
std::vector<uint32_t> defaultLocalSize(const std::vector<uint32_t>& global, uint32_t maxWorkGroupSize,
                                       const std::vector<uint32_t>& maxItemSizes);

// The candidate local sizes the tuner times at a tuning level (the default choice first).
std::vector<std::vector<uint32_t>> tuneCandidates(const std::vector<uint32_t>& global, uint32_t maxWorkGroupSize,
                                                  const std::vector<uint32_t>& maxItemSizes, TuneLevel level);

// The key of a launch in the tuning records.
std::string tuneKey(const std::string& programName, const std::string& kernelName, const std::vector<uint32_t>& global);

// The local size for a launch whose arguments are set: a recorded choice when there
// is one; else, unless the level is TUNE_NONE, the fastest candidate (timed on the
// runtime's queue and recorded); else the default choice.
std::vector<uint32_t> localWS3DDefault(const std::vector<uint32_t>& gws, uint32_t maxWorkGroupSize,
                                       OpenCLRuntime* runtime, const std::string& kernelName,
                                       const std::shared_ptr<KernelWrap>& kernel, int tuneLevel,
                                       const std::string& programName);
std::vector<uint32_t> localWS2DDefault(const std::vector<uint32_t>& gws, uint32_t maxWorkGroupSize,
                                       OpenCLRuntime* runtime, const std::string& kernelName,
                                       const std::shared_ptr<KernelWrap>& kernel, int tuneLevel,
                                       const std::string& programName);

// Global sizes rounded up to a multiple of the local size wherever it is 2 or more.
std::vector<uint32_t> roundUpGlobal(const std::vector<uint32_t>& global, const std::vector<uint32_t>& local);

}  // namespace OpenCL
}  // namespace MNN
