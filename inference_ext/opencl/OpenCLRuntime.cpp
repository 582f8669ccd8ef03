// The OpenCL runtime: device choice, context and queue, device limits and the kernel builder.
#include "opencl/OpenCLRuntime.hpp"

#include <cstdio>
#include <cstdlib>

#include "opencl/ClBinding.hpp"
#include "opencl/OpenCLProgramMap.hpp"

namespace MNN {
namespace OpenCL {

// The bits are tested in a fixed order and the first one set wins: a mode of 10 (HEAVY 2 plus
// NORMAL 8) gives TUNE_HEAVY, and a mode with none of the four bits, such as 16 alone or 0, falls
// through to TUNE_FAST.
TuneLevel tuneLevelOf(int gpuMode) {
    if (gpuMode & GPU_TUNE_NONE) return TUNE_NONE;
    if (gpuMode & GPU_TUNE_HEAVY) return TUNE_HEAVY;
    if (gpuMode & GPU_TUNE_WIDE) return TUNE_WIDE;
    if (gpuMode & GPU_TUNE_NORMAL) return TUNE_NORMAL;
    return TUNE_FAST;
}

// Any mode with the BUFFER bit gives BUFFER, even when the IMAGE bit is also set (64 plus 128);
// anything else, 0 included, gives IMAGE, so AUTO is never returned.
GpuMemObject memObjectOf(int gpuMode) {
    // Only buffer memory has executions here; image mode leaves every op to the CPU.
    if (gpuMode & GPU_MEMORY_BUFFER) return BUFFER;
    return IMAGE;
}

bool allowCpuDevice() {
    // -1 means the variable has not been read yet; it is read on the first call only, so later
    // changes to the environment are not seen.
    static int s_allow = -1;
    if (s_allow < 0) {
        const char* v = std::getenv("MNN_OPENCL_ALLOW_CPU_DEVICE");
        s_allow = (v != nullptr && v[0] == '1') ? 1 : 0;
    }
    return s_allow == 1;
}

KernelWrap::~KernelWrap() {
    const OpenCLSymbols* s = openclSymbols();
    if (kernel_ != nullptr && s != nullptr) s->clReleaseKernel(kernel_);
}

OpenCLRuntime::OpenCLRuntime(int precision, int gpuMode, const DeviceSelection* selection) {
    // The tune level and memory mode are set before any check, so they hold even when construction
    // stops early.
    tuneLevel_ = tuneLevelOf(gpuMode);
    memObject_ = memObjectOf(gpuMode);
    const OpenCLSymbols* s = openclSymbols();
    // Each failure below records its reason in error_ and returns at once, leaving the later
    // members at their declared defaults; callers test isCreateError afterwards.
    if (s == nullptr) {
        error_ = "no OpenCL library could be loaded";
        return;
    }
    DeviceSelection sel;
    if (selection != nullptr) sel = *selection;

    std::vector<cl::Platform> platforms;
    cl_int err = cl::Platform::get(&platforms, sel.platformSize);
    if (err != CL_SUCCESS || platforms.empty()) {
        error_ = "no OpenCL platform (status " + std::to_string(err) + ")";
        return;
    }
    // The index is checked after the list is fetched, so the message can say how many platforms
    // exist; a negative index is rejected too.
    if (sel.platformId < 0 || static_cast<size_t>(sel.platformId) >= platforms.size()) {
        error_ = "OpenCL platform index " + std::to_string(sel.platformId) + " is out of range (" +
                 std::to_string(platforms.size()) + " platforms)";
        return;
    }
    cl_platform_id platform = platforms[sel.platformId]();
    std::vector<cl_device_id> devices = cl::devicesOf(platform, CL_DEVICE_TYPE_GPU);
    // A CPU device is looked for only when the platform offers no GPU and the environment setting
    // allows it.
    if (devices.empty() && allowCpuDevice()) devices = cl::devicesOf(platform, CL_DEVICE_TYPE_CPU);
    if (devices.empty()) {
        error_ = "OpenCL platform " + std::to_string(sel.platformId) + " has no GPU device";
        return;
    }
    if (sel.deviceId < 0 || static_cast<size_t>(sel.deviceId) >= devices.size()) {
        error_ = "OpenCL GPU index " + std::to_string(sel.deviceId) + " is out of range (" +
                 std::to_string(devices.size()) + " devices on platform " + std::to_string(sel.platformId) + ")";
        return;
    }
    device_ = devices[sel.deviceId];

    if (sel.contextPtr != nullptr) {
        context_ = static_cast<cl_context>(sel.contextPtr);
        // A caller's context is retained so that the destructor's release balances it and the
        // caller's own reference survives.
        s->clRetainContext(context_);
    } else {
        cl_context_properties props[] = {CL_CONTEXT_PLATFORM, reinterpret_cast<cl_context_properties>(platform), 0};
        context_ = s->clCreateContext(props, 1, &device_, nullptr, nullptr, &err);
        MNN_CHECK_CL_SUCCESS(err, "clCreateContext");
        if (err != CL_SUCCESS || context_ == nullptr) {
            // Reset so that the destructor does not release a handle that was never valid.
            context_ = nullptr;
            error_ = "OpenCL context could not be created (status " + std::to_string(err) + ")";
            return;
        }
    }
    // Profiling is on so that the local-size tuner can time its candidates.
    queue_ = s->clCreateCommandQueue(context_, device_, CL_QUEUE_PROFILING_ENABLE, &err);
    MNN_CHECK_CL_SUCCESS(err, "clCreateCommandQueue");
    if (err != CL_SUCCESS || queue_ == nullptr) {
        // Reset for the same reason as the context above; the context itself stays and is released
        // by the destructor.
        queue_ = nullptr;
        error_ = "OpenCL command queue could not be created (status " + std::to_string(err) + ")";
        return;
    }

    deviceName_ = cl::deviceString(device_, CL_DEVICE_NAME);
    cpuDevice_ = (cl::deviceValue<cl_device_type>(device_, CL_DEVICE_TYPE, 0) & CL_DEVICE_TYPE_CPU) != 0;
    const std::string extensions = cl::deviceString(device_, CL_DEVICE_EXTENSIONS);
    // A plain substring test on the extension list decides half support, and half support later
    // decides the precision.
    fp16_ = extensions.find("cl_khr_fp16") != std::string::npos;
    maxAlloc_ = cl::deviceValue<cl_ulong>(device_, CL_DEVICE_MAX_MEM_ALLOC_SIZE, 0);
    maxWorkGroup_ = static_cast<uint32_t>(cl::deviceValue<size_t>(device_, CL_DEVICE_MAX_WORK_GROUP_SIZE, 1));
    size_t items[3] = {1, 1, 1};
    if (s->clGetDeviceInfo(device_, CL_DEVICE_MAX_WORK_ITEM_SIZES, sizeof(items), items, nullptr) == CL_SUCCESS) {
        // Zero entries become 1, and a failed query leaves {1,1,1}, so the tuner never sees a zero
        // limit.
        for (int i = 0; i < 3; ++i) maxWorkItems_[i] = static_cast<uint32_t>(items[i] == 0 ? 1 : items[i]);
    }
    if (maxWorkGroup_ == 0) maxWorkGroup_ = 1;

    // Worked cases: a request of 3 becomes Low (2); any value outside 0 to 2, such as 7, becomes
    // Normal; on a device without fp16 every request ends as High.
    int p = precision == PRECISION_LOW_BF16 ? PRECISION_LOW : precision;
    if (p != PRECISION_NORMAL && p != PRECISION_HIGH && p != PRECISION_LOW) p = PRECISION_NORMAL;
    precision_ = fp16_ ? p : PRECISION_HIGH;
}

OpenCLRuntime::~OpenCLRuntime() {
    const OpenCLSymbols* s = openclSymbols();
    if (s == nullptr) return;
    // Programs are released first; then the queue is drained with clFinish before its release, so
    // queued kernels complete; the context, which owns both, is released last.
    for (auto& entry : programs_) {
        if (entry.second != nullptr) s->clReleaseProgram(entry.second);
    }
    // Programs that failed to build are held only in failedPrograms_ and are released here.
    for (cl_program p : failedPrograms_) s->clReleaseProgram(p);
    if (queue_ != nullptr) {
        s->clFinish(queue_);
        s->clReleaseCommandQueue(queue_);
    }
    if (context_ != nullptr) s->clReleaseContext(context_);
}

// Any value other than High, Normal's 0 included, takes the half-storage branch; only exactly Low
// switches the arithmetic to half as well.
std::string OpenCLRuntime::precisionOptions(int effectivePrecision) {
    if (effectivePrecision == PRECISION_HIGH) {
        return "-DFLOAT=float -DFLOAT4=float4 -DFLOAT8=float8 -DFLOAT16=float16 "
               "-DCOMPUTE_FLOAT=float -DCOMPUTE_FLOAT4=float4 "
               "-DCONVERT_COMPUTE_FLOAT=convert_float -DCONVERT_COMPUTE_FLOAT4=convert_float4 "
               "-DCONVERT_FLOAT=convert_float -DCONVERT_FLOAT4=convert_float4";
    }
    // Half storage; Normal keeps its arithmetic in float, Low computes in half.
    const bool halfCompute = effectivePrecision == PRECISION_LOW;
    std::string opts =
        "-DMNN_SUPPORT_FP16 -DFLOAT=half -DFLOAT4=half4 -DFLOAT8=half8 -DFLOAT16=half16 "
        "-DCONVERT_FLOAT=convert_half -DCONVERT_FLOAT4=convert_half4 ";
    opts += halfCompute ? "-DCOMPUTE_FLOAT=half -DCOMPUTE_FLOAT4=half4 "
                          "-DCONVERT_COMPUTE_FLOAT=convert_half -DCONVERT_COMPUTE_FLOAT4=convert_half4"
                        : "-DCOMPUTE_FLOAT=float -DCOMPUTE_FLOAT4=float4 "
                          "-DCONVERT_COMPUTE_FLOAT=convert_float -DCONVERT_COMPUTE_FLOAT4=convert_float4";
    return opts;
}

// Programs are cached by name plus the whole option string; a new kernel object is created on
// every call, even on a cache hit.
std::shared_ptr<KernelWrap> OpenCLRuntime::buildKernel(const std::string& programName, const std::string& kernelName,
                                                       const std::set<std::string>& buildOptions, int precision,
                                                       const void*, const void*) {
    const OpenCLSymbols* s = openclSymbols();
    if (s == nullptr || context_ == nullptr) return nullptr;
    // Uses the caller's precision, mapped from 3 to Low like the constructor's but without its
    // range check, so the build options can differ from the runtime's own precision.
    int p = precision == PRECISION_LOW_BF16 ? PRECISION_LOW : precision;
    if (!fp16_) p = PRECISION_HIGH;
    std::string options = precisionOptions(p);
    // buildOptions is a std::set, so the options are appended in sorted order and the same set
    // always yields the same cache key.
    for (const std::string& o : buildOptions) options += " " + o;

    auto key = std::make_pair(programName, options);
    auto found = programs_.find(key);
    cl_program program = nullptr;
    if (found != programs_.end()) {
        program = found->second;
    } else {
        auto source = OpenCLProgramMap.find(programName);
        if (source == OpenCLProgramMap.end()) {
            printf("OpenCL program %s is not known\n", programName.c_str());
            // A null entry is cached for an unknown name, so later calls return at the cache
            // lookup without searching or printing again.
            programs_[key] = nullptr;
            return nullptr;
        }
        const char* text = source->second.c_str();
        size_t length = source->second.size();
        cl_int err = CL_SUCCESS;
        program = s->clCreateProgramWithSource(context_, 1, &text, &length, &err);
        MNN_CHECK_CL_SUCCESS(err, "clCreateProgramWithSource");
        if (err == CL_SUCCESS && program != nullptr) {
            err = s->clBuildProgram(program, 1, &device_, options.c_str(), nullptr, nullptr);
            if (err != CL_SUCCESS) {
                size_t logSize = 0;
                // The first call asks only for the log size; the second fills a string of that
                // size.
                s->clGetProgramBuildInfo(program, device_, CL_PROGRAM_BUILD_LOG, 0, nullptr, &logSize);
                std::string log(logSize, '\0');
                if (logSize > 0) s->clGetProgramBuildInfo(program, device_, CL_PROGRAM_BUILD_LOG, logSize, &log[0], nullptr);
                printf("OpenCL program %s failed to build:\n%s\n", programName.c_str(), log.c_str());
                // Kept until the runtime goes, so that its handle is never reused meanwhile.
                failedPrograms_.push_back(program);
                program = nullptr;
            }
        } else {
            program = nullptr;
        }
        // A failed build is cached as null too, so the same program with the same options is never
        // rebuilt.
        programs_[key] = program;
    }
    if (program == nullptr) return nullptr;
    cl_int err = CL_SUCCESS;
    cl_kernel kernel = s->clCreateKernel(program, kernelName.c_str(), &err);
    MNN_CHECK_CL_SUCCESS(err, "clCreateKernel");
    if (err != CL_SUCCESS || kernel == nullptr) return nullptr;
    return std::make_shared<KernelWrap>(kernel, kernelName);
}

uint32_t OpenCLRuntime::getMaxWorkGroupSize(const std::shared_ptr<KernelWrap>& kernel) const {
    const OpenCLSymbols* s = openclSymbols();
    size_t size = 0;
    // Falls back to the device limit when there is no kernel, no library, a failed query or a
    // reported size of 0.
    if (kernel == nullptr || s == nullptr) return maxWorkGroup_;
    cl_int err = s->clGetKernelWorkGroupInfo(kernel->get(), device_, CL_KERNEL_WORK_GROUP_SIZE, sizeof(size), &size, nullptr);
    MNN_CHECK_CL_SUCCESS(err, "clGetKernelWorkGroupInfo");
    if (err != CL_SUCCESS || size == 0) return maxWorkGroup_;
    // The smaller of the two wins: a kernel limit of 1024 on a device reporting 256 gives 256.
    return size < maxWorkGroup_ ? static_cast<uint32_t>(size) : maxWorkGroup_;
}

}  // namespace OpenCL
}  // namespace MNN
