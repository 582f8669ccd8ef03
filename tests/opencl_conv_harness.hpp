// A small OpenCL harness for kernel tests: the runtime on PoCL, buffers, launches.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "opencl/OpenCLRuntime.hpp"

namespace convtest {

using namespace MNN::OpenCL;

// A function-local static, built once on first use, with initialisation safe across threads. A
// failed creation keeps the object but makes every call return null. DeviceBuffer and launch use
// the runtime without a null check, so tests must skip first.
inline OpenCLRuntime* runtime() {
    static std::unique_ptr<OpenCLRuntime> rt(new OpenCLRuntime(PRECISION_HIGH, GPU_MEMORY_BUFFER | GPU_TUNE_NONE, nullptr));
    return rt->isCreateError() ? nullptr : rt.get();
}

// A device buffer released with the last handle.
class DeviceBuffer {
public:
    // A zero-byte request allocates 4 bytes, since OpenCL rejects a zero-size buffer. bytes_ keeps
    // the requested size, so read then returns an empty vector.
    explicit DeviceBuffer(size_t bytes) : bytes_(bytes) {
        cl_int err = CL_SUCCESS;
        mem_ = openclSymbols()->clCreateBuffer(runtime()->context(), CL_MEM_READ_WRITE, bytes == 0 ? 4 : bytes,
                                               nullptr, &err);
        EXPECT_EQ(err, CL_SUCCESS);
    }
    // Sizes the buffer at four bytes per float, then fills it with a blocking write.
    explicit DeviceBuffer(const std::vector<float>& values) : DeviceBuffer(values.size() * 4) { write(values); }
    ~DeviceBuffer() {
        if (mem_ != nullptr) openclSymbols()->clReleaseMemObject(mem_);
    }
    // Non-copyable, so each handle is released exactly once by its one owner.
    DeviceBuffer(const DeviceBuffer&) = delete;
    DeviceBuffer& operator=(const DeviceBuffer&) = delete;
    cl_mem get() const { return mem_; }
    // Blocking, so values can be freed as soon as this returns. The ASSERT returns from write
    // only.
    void write(const std::vector<float>& values) {
        ASSERT_EQ(openclSymbols()->clEnqueueWriteBuffer(runtime()->commandQueue(), mem_, CL_TRUE, 0, values.size() * 4,
                                                        values.data(), 0, nullptr, nullptr),
                  CL_SUCCESS);
    }
    // A blocking read of the whole buffer, bytes_ / 4 floats, guard tail included.
    std::vector<float> read() const {
        std::vector<float> out(bytes_ / 4);
        EXPECT_EQ(openclSymbols()->clEnqueueReadBuffer(runtime()->commandQueue(), mem_, CL_TRUE, 0, bytes_, out.data(),
                                                       0, nullptr, nullptr),
                  CL_SUCCESS);
        return out;
    }

private:
    size_t bytes_;
    cl_mem mem_ = nullptr;
};

// One kernel argument: an int32, a float or a buffer.
struct Arg {
    // The implicit constructors let a brace list mix ints, floats and buffers. A buffer argument
    // stores only its handle, so the DeviceBuffer must outlive the launch.
    enum Kind { Int, Float, Mem } kind;
    int32_t i = 0;
    float f = 0;
    cl_mem m = nullptr;
    Arg(int v) : kind(Int), i(v) {}
    Arg(float v) : kind(Float), f(v) {}
    Arg(const DeviceBuffer& b) : kind(Mem), m(b.get()) {}
};

// Each argument's position in the vector is its kernel argument index. The first failure stops
// setArgs, and the message names its index.
inline void setArgs(cl_kernel k, const std::vector<Arg>& args) {
    for (size_t n = 0; n < args.size(); ++n) {
        const Arg& a = args[n];
        cl_int err = a.kind == Arg::Int   ? openclSymbols()->clSetKernelArg(k, n, sizeof(int32_t), &a.i)
                     : a.kind == Arg::Float ? openclSymbols()->clSetKernelArg(k, n, sizeof(float), &a.f)
                                            : openclSymbols()->clSetKernelArg(k, n, sizeof(cl_mem), &a.m);
        ASSERT_EQ(err, CL_SUCCESS) << "argument " << n;
    }
}

// Enqueues with the global size rounded up to the local size, then waits.
inline void launch(cl_kernel k, std::vector<size_t> global, const std::vector<size_t>& local) {
    // local must have the same length as global, with no zero entries. For example, global 7 with
    // local 4 becomes 8, so the kernel must ignore items past the real extent.
    for (size_t d = 0; d < global.size(); ++d) global[d] = (global[d] + local[d] - 1) / local[d] * local[d];
    ASSERT_EQ(openclSymbols()->clEnqueueNDRangeKernel(runtime()->commandQueue(), k, static_cast<cl_uint>(global.size()),
                                                      nullptr, global.data(), local.data(), 0, nullptr, nullptr),
              CL_SUCCESS);
    // clFinish makes each launch synchronous, so a read right after sees the results.
    ASSERT_EQ(openclSymbols()->clFinish(runtime()->commandQueue()), CL_SUCCESS);
}

}  // namespace convtest
