// Records shared by the driver, the sliding window, the engine and the JNIfTI writers.
#pragma once

#include <cstdint>
#include <string>

namespace velor {

// Engine options filled from the command line and the low-memory preset. The
// engine reads gpu_device, gpu_platform, gpu_explicit, mnn_fp16 and mnn_buffer;
// the other fields belong to engine kinds this build does not have and are only
// parsed, validated and listed.
struct EngineTuning {
  int32_t cudnn_max_workspace = 1;
  int32_t arena_extend_strategy = 0;  // 0: grow by the next power of two, 1: by the request
  std::string cudnn_algo;
  uint64_t gpu_mem_limit = 0;  // bytes, 0 = no cap
  int32_t gpu_device = 0;      // GPU ordinal within gpu_platform
  int32_t gpu_platform = 0;    // platform index in the inference library's order
  bool gpu_explicit = false;   // a -G choice was resolved
  bool mnn_fp16 = false;
  bool mnn_buffer = true;
  bool use_arena = true;
  std::string trt_cache_dir;
  int32_t coreml_units = 0;  // 0 all, 1 cpune, 2 cpugpu, 3 cpu
  std::string coreml_cache_dir;
  bool coreml_static_shapes = true;
};

// Output class set: the network's own classes or the six SPM tissue channels
// GM 0, WM 1, CSF 2, Bone 3, Soft 4, Air 5.
enum class ClassSet : int32_t { native = 0, spm6 = 1 };

// SPM channel of each of the 18 network classes.
inline constexpr uint8_t VELOR18_TO_SPM6[18] = {5, 0, 1, 2, 2, 0, 0, 0, 0,
                                                0, 0, 0, 0, 3, 4, 3, 4, 0};

}  // namespace velor
