// Platform and device queries of the thin OpenCL binding.
#include "opencl/ClBinding.hpp"

#include <cstring>

#include <MNN/PlatformOrder.hpp>

namespace cl {

using MNN::OpenCL::openclSymbols;
using MNN::OpenCL::OpenCLSymbols;

// The buffer is one byte longer than the size passed to the query and starts zeroed, so the copied
// name always ends in a zero even when the query fills all 10239 bytes.
std::string Platform::name() const {
    const OpenCLSymbols* s = openclSymbols();
    if (s == nullptr) return std::string();
    std::vector<char> buf(10240, 0);
    if (s->clGetPlatformInfo(id_, CL_PLATFORM_NAME, buf.size() - 1, buf.data(), nullptr) != CL_SUCCESS) return std::string();
    return std::string(buf.data());
}

// With a positive count the loader is asked for that many ids directly; with zero or a negative
// count it is first asked how many it has.
cl_int Platform::get(std::vector<Platform>* platforms, int count) {
    if (platforms == nullptr) return CL_INVALID_VALUE;
    const OpenCLSymbols* s = openclSymbols();
    if (s == nullptr) return CL_INVALID_PLATFORM;
    cl_uint n = 0;
    if (count > 0) {
        n = static_cast<cl_uint>(count);
    } else {
        cl_int err = s->clGetPlatformIDs(0, nullptr, &n);
        if (err != CL_SUCCESS) return err;
    }
    std::vector<cl_platform_id> ids(n, nullptr);
    cl_uint returned = 0;
    if (n > 0) {
        cl_int err = s->clGetPlatformIDs(n, ids.data(), &returned);
        if (err != CL_SUCCESS) return err;
    }
    // The loader may know fewer platforms than were asked for: keep only those it filled.
    if (returned < n) ids.resize(returned);

    // A single platform needs no reordering, so no names are read for it.
    if (ids.size() >= 2) {
        // Names are read lazily, in the order of the two passes, so a failing
        // query ends the call exactly where it happens.
        std::vector<std::string> names;
        int front = -1;
        for (const char* vendor : {"NVIDIA", "AMD"}) {
            // Names are read only when i reaches the end of the names read so far, so the second
            // pass reuses the first pass's names. For example, with three platforms and a match at
            // index 1 in the first pass, only names 0 and 1 are ever read.
            for (size_t i = 0; i < ids.size() && front < 0; ++i) {
                if (i == names.size()) {
                    char buf[10240];
                    std::memset(buf, 0, sizeof(buf));
                    cl_int err = s->clGetPlatformInfo(ids[i], CL_PLATFORM_NAME, sizeof(buf) - 1, buf, nullptr);
                    if (err != CL_SUCCESS) return err;
                    names.emplace_back(buf);
                }
                if (names[i].find(vendor) != std::string::npos) front = static_cast<int>(i);
            }
            if (front >= 0) break;
        }
        // front is the index of the first match, or -1 when neither vendor string appears in any
        // name.
        MNN::OpenCL::applyPlatformOrder(ids, front);
    }
    platforms->clear();
    for (cl_platform_id id : ids) platforms->emplace_back(id);
    return CL_SUCCESS;
}

// The usual two-call pattern: ask for the count, then fill a vector of that size. A zero count, a
// failing query or unloaded symbols all give an empty vector.
std::vector<cl_device_id> devicesOf(cl_platform_id platform, cl_device_type type) {
    const OpenCLSymbols* s = openclSymbols();
    cl_uint n = 0;
    if (s == nullptr || s->clGetDeviceIDs(platform, type, 0, nullptr, &n) != CL_SUCCESS || n == 0) return {};
    std::vector<cl_device_id> ids(n, nullptr);
    cl_uint returned = 0;
    if (s->clGetDeviceIDs(platform, type, n, ids.data(), &returned) != CL_SUCCESS) return {};
    if (returned < n) ids.resize(returned);
    return ids;
}

// The reported size includes the terminating zero; the strlen resize drops it and anything after
// the first zero, so a 6-byte answer becomes a 5-character string.
std::string deviceString(cl_device_id device, cl_device_info what) {
    const OpenCLSymbols* s = openclSymbols();
    size_t size = 0;
    if (s == nullptr || s->clGetDeviceInfo(device, what, 0, nullptr, &size) != CL_SUCCESS || size == 0) return std::string();
    std::string text(size, '\0');
    if (s->clGetDeviceInfo(device, what, size, &text[0], nullptr) != CL_SUCCESS) return std::string();
    text.resize(std::strlen(text.c_str()));
    return text;
}

}  // namespace cl
