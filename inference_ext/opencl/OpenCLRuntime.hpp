// The OpenCL runtime: device choice, context and queue, device limits, kernel builder, tuning records.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <MNN/MNNForwardType.h>

#include "opencl/OpenCLWrapper.hpp"

namespace MNN {
namespace OpenCL {

// The device-selection record handed in through the backend configuration's
// shared context: GPU ordinal, platform index, platform count (0: all), context.
using DeviceSelection = MNNDeviceContext;

// GPU mode bits of the session's thread/mode field.
enum GpuModeBits : int {
    GPU_TUNE_NONE = 1,
    GPU_TUNE_HEAVY = 2,
    GPU_TUNE_WIDE = 4,
    GPU_TUNE_NORMAL = 8,
    GPU_TUNE_FAST = 16,
    GPU_MEMORY_BUFFER = 64,
    GPU_MEMORY_IMAGE = 128,
};

enum TuneLevel : int { TUNE_NONE = 0, TUNE_HEAVY, TUNE_WIDE, TUNE_NORMAL, TUNE_FAST };
enum GpuMemObject : int { AUTO = 0, BUFFER = 1, IMAGE = 2 };

// Precision modes as the backend configuration gives them.
enum PrecisionLevel : int { PRECISION_NORMAL = 0, PRECISION_HIGH = 1, PRECISION_LOW = 2, PRECISION_LOW_BF16 = 3 };

TuneLevel tuneLevelOf(int gpuMode);
GpuMemObject memObjectOf(int gpuMode);

// One built kernel; released with the last handle.
class KernelWrap {
public:
    KernelWrap(cl_kernel kernel, std::string name) : kernel_(kernel), name_(std::move(name)) {}
    ~KernelWrap();
    KernelWrap(const KernelWrap&) = delete;
    KernelWrap& operator=(const KernelWrap&) = delete;
    cl_kernel get() const { return kernel_; }
    const std::string& name() const { return name_; }

private:
    cl_kernel kernel_;
    std::string name_;
};

// A tuned local size and what it cost when it was chosen.
struct TuneRecord {
    std::vector<uint32_t> local;
    uint64_t costNs = 0;
};

// True when MNN_OPENCL_ALLOW_CPU_DEVICE starts with '1' (read once): a developer
// setting that lets a platform without GPUs offer its CPU device instead.
bool allowCpuDevice();

class OpenCLRuntime {
public:
    OpenCLRuntime(int precision, int gpuMode, const DeviceSelection* selection);
    ~OpenCLRuntime();
    OpenCLRuntime(const OpenCLRuntime&) = delete;
    OpenCLRuntime& operator=(const OpenCLRuntime&) = delete;

    // Set when the runtime could not start; the text says why.
    bool isCreateError() const { return !error_.empty(); }
    const std::string& createError() const { return error_; }

    cl_context context() const { return context_; }
    cl_command_queue commandQueue() const { return queue_; }
    cl_device_id device() const { return device_; }
    // True when the device is a CPU (PoCL's, with the developer setting): its caches, not a
    // GPU's wide memory paths, decide which layouts the kernels read fastest.
    bool isCpuDevice() const { return cpuDevice_; }

    bool isSupportedFP16() const { return fp16_; }
    // Normal, High or Low: High on a device without half support, a request of 3 counts as Low.
    int precision() const { return precision_; }
    TuneLevel tuneLevel() const { return tuneLevel_; }
    GpuMemObject memObject() const { return memObject_; }

    uint64_t maxAllocSize() const { return maxAlloc_; }
    uint32_t maxWorkGroupSize() const { return maxWorkGroup_; }
    const std::vector<uint32_t>& maxWorkItemSizes() const { return maxWorkItems_; }

    // Builds kernelName of program programName with the precision macros and the
    // options; an empty handle when the program is unknown or does not build.
    // The tensors are accepted for callers that pass them; they change nothing.
    std::shared_ptr<KernelWrap> buildKernel(const std::string& programName, const std::string& kernelName,
                                            const std::set<std::string>& buildOptions, int precision,
                                            const void* input = nullptr, const void* output = nullptr);
    // The kernel's work-group limit on this device, never above the device's own.
    uint32_t getMaxWorkGroupSize(const std::shared_ptr<KernelWrap>& kernel) const;

    // The precision macros buildKernel puts in front of a program's own options.
    static std::string precisionOptions(int effectivePrecision);

    // Tuned local sizes by key (program, kernel, global size).
    std::map<std::string, TuneRecord>& tuneMap() { return tuneMap_; }
    // Number of tuning records read from the cache data.
    size_t loadedTuneRecords() const { return loadedRecords_; }
    // Replaces the tuning records by those in data; corrupt data or data of another
    // device is ignored with a notice, and false is returned.
    bool setCache(const void* data, size_t size);
    // The tuning records in the cache format.
    std::vector<uint8_t> makeCache() const;

private:
    std::string error_;
    cl_context context_ = nullptr;
    cl_command_queue queue_ = nullptr;
    cl_device_id device_ = nullptr;
    std::string deviceName_;
    bool cpuDevice_ = false;
    bool fp16_ = false;
    int precision_ = PRECISION_HIGH;
    TuneLevel tuneLevel_ = TUNE_FAST;
    GpuMemObject memObject_ = BUFFER;
    uint64_t maxAlloc_ = 0;
    uint32_t maxWorkGroup_ = 1;
    std::vector<uint32_t> maxWorkItems_{1, 1, 1};
    std::map<std::pair<std::string, std::string>, cl_program> programs_;
    std::vector<cl_program> failedPrograms_;
    std::map<std::string, TuneRecord> tuneMap_;
    size_t loadedRecords_ = 0;
};

}  // namespace OpenCL
}  // namespace MNN
