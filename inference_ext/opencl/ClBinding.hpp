// A thin C++ binding over the loaded OpenCL entry points (platforms and devices).
#pragma once

#include <string>
#include <vector>

#include "opencl/OpenCLWrapper.hpp"

namespace cl {

class Platform {
public:
    Platform() = default;
    explicit Platform(cl_platform_id id) : id_(id) {}
    cl_platform_id operator()() const { return id_; }

    // CL_PLATFORM_NAME, or an empty string when the query fails.
    std::string name() const;

    // The platform list in the library's order: the first NVIDIA platform, else
    // the first AMD one, swaps places with the first. count 0 asks the loader how
    // many platforms there are; a positive count asks for at most that many.
    // Returns CL_INVALID_VALUE for a null list, a failing call's status, or 0.
    static cl_int get(std::vector<Platform>* platforms, int count = 0);

private:
    cl_platform_id id_ = nullptr;
};

// The devices of one type on a platform (empty when there are none or the query fails).
std::vector<cl_device_id> devicesOf(cl_platform_id platform, cl_device_type type);

std::string deviceString(cl_device_id device, cl_device_info what);

template <class T>
T deviceValue(cl_device_id device, cl_device_info what, T fallback) {
    T value = fallback;
    const MNN::OpenCL::OpenCLSymbols* s = MNN::OpenCL::openclSymbols();
    if (s == nullptr || s->clGetDeviceInfo(device, what, sizeof(T), &value, nullptr) != CL_SUCCESS) return fallback;
    return value;
}

}  // namespace cl
