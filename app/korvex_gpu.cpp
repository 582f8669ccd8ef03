// OpenCL device list (--list-gpu) and the -G device choice, via a loader opened at run time.
#include <dlfcn.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <MNN/PlatformOrder.hpp>

#include "app/korvex.h"
#include "app/velor_log.h"

namespace velor {
namespace {

using cl_int = int32_t;
using cl_uint = uint32_t;
using cl_platform_id = void*;
using cl_device_id = void*;
using GetPlatformIDs = cl_int (*)(cl_uint, cl_platform_id*, cl_uint*);
using GetPlatformInfo = cl_int (*)(cl_platform_id, cl_uint, size_t, void*, size_t*);
using GetDeviceIDs = cl_int (*)(cl_platform_id, uint64_t, cl_uint, cl_device_id*, cl_uint*);
using GetDeviceInfo = cl_int (*)(cl_device_id, cl_uint, size_t, void*, size_t*);

constexpr cl_uint kPlatformName = 0x902;
// These constants are declared here because no OpenCL header is included. Their values must match
// what the dynamically loaded library expects for these queries and device-type bits.
constexpr uint64_t kDeviceTypeAll = 0xFFFFFFFFull;
constexpr cl_uint kDeviceType = 0x1000;
constexpr cl_uint kDeviceName = 0x102B;
constexpr cl_uint kDeviceGlobalMem = 0x101F;
constexpr uint64_t kTypeCpu = 2, kTypeGpu = 4, kTypeAccelerator = 8;

// A device's type is a bit mask, so GPU is tested first: a device reporting both the GPU and CPU
// bits is named "GPU". A type with none of the three bits, including 0 left by a failed query,
// reads "Custom".
const char* type_name(uint64_t type) {
  if (type & kTypeGpu) return "GPU";
  if (type & kTypeCpu) return "CPU";
  if (type & kTypeAccelerator) return "Accelerator";
  return "Custom";
}

// Closes the loader on every path out of the enumeration.
struct Loader {
  // Stays null when neither library name opens. Callers must check it before calling sym.
  void* handle = nullptr;
  // The versioned library name is tried first, then the unversioned one.
  Loader() {
    handle = dlopen("libOpenCL.so.1", RTLD_LAZY);
    if (!handle) handle = dlopen("libOpenCL.so", RTLD_LAZY);
  }
  // Pointers returned by sym are unusable once the library is closed, so they must not outlive
  // this Loader.
  ~Loader() {
    if (handle) dlclose(handle);
  }
  template <class F>
  F sym(const char* name) const {
    // Returns null when the symbol is absent. F must match the symbol's real signature, because
    // the cast cannot check it.
    return reinterpret_cast<F>(dlsym(handle, name));
  }
};

}  // namespace

// Returns an empty list if the library, any of the four symbols or the platform query is
// unavailable. A platform whose device query fails is only skipped. Devices are appended platform
// by platform, so a device's position in the vector is its 1-based -G number minus one.
std::vector<ClDevice> enumerate_opencl_devices() {
  std::vector<ClDevice> devices;
  Loader cl;
  if (!cl.handle) return devices;
  auto get_platforms = cl.sym<GetPlatformIDs>("clGetPlatformIDs");
  auto platform_info = cl.sym<GetPlatformInfo>("clGetPlatformInfo");
  auto get_devices = cl.sym<GetDeviceIDs>("clGetDeviceIDs");
  auto device_info = cl.sym<GetDeviceInfo>("clGetDeviceInfo");
  if (!get_platforms || !platform_info || !get_devices || !device_info) return devices;

  cl_uint count = 0;
  // Standard two-call pattern: the first call gets the count, the second fills the array. Zero
  // platforms ends the enumeration early.
  if (get_platforms(0, nullptr, &count) != 0 || count == 0) return devices;
  std::vector<cl_platform_id> platforms(count);
  if (get_platforms(count, platforms.data(), nullptr) != 0) return devices;

  std::vector<std::string> names(count);
  for (cl_uint p = 0; p < count; ++p) {
    char name[256] = {};
    // Passing one byte less than the buffer keeps the last byte zero, so a truncated name stays
    // terminated. The status is ignored, so a failed query leaves an empty name.
    platform_info(platforms[p], kPlatformName, sizeof name - 1, name, nullptr);
    names[p] = name;
  }
  // order[p]: the library's index of loader platform p (one swap at most).
  std::vector<int32_t> order(count);
  // Starts as the identity, so a platform the library does not move keeps mnn_platform equal to
  // cl_platform.
  for (cl_uint p = 0; p < count; ++p) order[p] = static_cast<int32_t>(p);
  MNN::OpenCL::applyPlatformOrder(order, MNN::OpenCL::platformToFront(names));

  for (cl_uint p = 0; p < count; ++p) {
    cl_uint ndev = 0;
    // A platform with no devices, or whose query fails, contributes nothing; the loop moves on to
    // the next platform.
    if (get_devices(platforms[p], kDeviceTypeAll, 0, nullptr, &ndev) != 0 || ndev == 0) continue;
    std::vector<cl_device_id> ids(ndev);
    if (get_devices(platforms[p], kDeviceTypeAll, ndev, ids.data(), nullptr) != 0) continue;
    // The counter restarts for each platform, so gpu_ordinal counts only the GPUs of one platform.
    // For devices CPU, GPU, GPU it gives -1, 0, 1.
    int32_t gpus = 0;
    for (cl_device_id id : ids) {
      uint64_t type = 0, mem = 0;
      char name[256] = {};
      // Status codes are ignored; a failed query leaves type and memory at 0 and the name empty.
      device_info(id, kDeviceType, sizeof type, &type, nullptr);
      device_info(id, kDeviceName, sizeof name - 1, name, nullptr);
      device_info(id, kDeviceGlobalMem, sizeof mem, &mem, nullptr);
      ClDevice d;
      d.cl_platform = static_cast<int32_t>(p);
      d.mnn_platform = order[p];
      d.is_gpu = (type & kTypeGpu) != 0;
      d.gpu_ordinal = d.is_gpu ? gpus++ : -1;
      d.device_name = name;
      d.device_type = type_name(type);
      d.global_mem_bytes = mem;
      devices.push_back(std::move(d));
    }
  }
  return devices;
}

std::string format_device_list(const std::vector<ClDevice>& devices) {
  // An empty list reads the same whether loading failed or no device exists.
  if (devices.empty()) return "No OpenCL devices found (no ICD loadable via libOpenCL.so).\n";
  // The 1-based numbering here must match resolve_gpu_choice, which indexes the list with n - 1.
  std::string out = "Flat OpenCL device index (1-based; pass to -G):\n";
  int n = 1;
  for (const auto& d : devices) {
    char line[512];
    // snprintf truncates a line longer than the 512-byte buffer instead of overflowing it.
    std::snprintf(line, sizeof line, "  -G %-2d  platform %d  %-11s  %-40s  %4llu GB%s\n", n++,
                  d.cl_platform, d.device_type.c_str(), d.device_name.c_str(),
                  static_cast<unsigned long long>((d.global_mem_bytes + (1ull << 29)) >> 30),
                  d.is_gpu ? "" : "   (not a GPU; MNN-OpenCL needs a GPU)");
    out += line;
  }
  return out;
}

namespace {

// The flat device number N of a plain -G text for a non-Vulkan choice, or 0.
bool needs_device_list(const std::string& choice, const std::string& compute) {
  // Empty, Vulkan and P:D choices never need the OpenCL list.
  if (choice.empty() || compute == "vulkan" || choice.find(':') != std::string::npos) return false;
  // std::stoi reads leading digits and throws on text that does not start with a number.
  return std::stoi(choice) >= 1;
}

}  // namespace

// OpenCL is loaded and enumerated only for a plain positive N outside Vulkan; every other choice
// resolves against an empty list.
void resolve_gpu_choice(const std::string& choice, std::string& compute, EngineTuning& t) {
  if (needs_device_list(choice, compute))
    resolve_gpu_choice(choice, compute, t, enumerate_opencl_devices());
  else
    resolve_gpu_choice(choice, compute, t, {});
}

void resolve_gpu_choice(const std::string& choice, std::string& compute, EngineTuning& t,
                        const std::vector<ClDevice>& devices) {
  // An empty choice leaves the tuning untouched, which keeps automatic selection.
  if (choice.empty()) return;
  const size_t colon = choice.find(':');
  if (compute == "vulkan") {
    // With Vulkan, P:D keeps only D, and a plain N becomes N - 1. For example, "1" gives device 0,
    // and "0:2" gives device 2. A result below 0, as from "0", leaves automatic selection.
    const int64_t d = colon != std::string::npos ? std::stoi(choice.substr(colon + 1))
                                                 : static_cast<int64_t>(std::stoi(choice)) - 1;
    if (d >= 0) {
      t.gpu_platform = 0;
      t.gpu_device = static_cast<int32_t>(d);
      t.gpu_explicit = true;
    }
    return;
  }
  if (colon != std::string::npos) {
    // Both numbers are taken as given, with no range check against any device list.
    t.gpu_platform = std::stoi(choice.substr(0, colon));
    t.gpu_device = std::stoi(choice.substr(colon + 1));
    t.gpu_explicit = true;
    return;
  }
  int n = std::stoi(choice);
  // 0 or a negative N keeps automatic selection.
  if (n <= 0) return;
  // With no list, N is taken as a 1-based device number, so -G 2 gives device 1. gpu_platform is
  // left as it was.
  if (devices.empty()) {
    t.gpu_explicit = true;
    t.gpu_device = n - 1;
    return;
  }
  // An N past the end is clamped: -G 9 with 3 devices uses device 3.
  if (static_cast<size_t>(n) > devices.size()) {
    log_warn("[gpu] -G %d out of range: only %zu OpenCL device(s) found; using the last one "
             "(see --list-gpu)",
             n, devices.size());
    n = static_cast<int>(devices.size());
  }
  const ClDevice& d = devices[static_cast<size_t>(n - 1)];
  // A non-GPU choice switches the run to the CPU backend and leaves the tuning untouched.
  if (!d.is_gpu) {
    log_warn("[gpu] -G %d is a %s OpenCL device (%s); MNN-OpenCL needs a GPU, running on the "
             "CPU backend instead (see --list-gpu)",
             n, d.device_type.c_str(), d.device_name.c_str());
    compute = "cpu";
    return;
  }
  // Converts the flat entry into the library's platform order and its GPU-only device count.
  t.gpu_platform = d.mnn_platform;
  t.gpu_device = d.gpu_ordinal;
  t.gpu_explicit = true;
}

}  // namespace velor
