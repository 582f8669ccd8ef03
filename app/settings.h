// The run's settings: what the command line and the low-memory preset decide.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "io/records.h"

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

// Everything the command line sets besides EngineTuning.
struct RunSettings {
  std::string input;
  std::string output;
  std::string models;
  std::string compute = "auto";
  std::string trt_cache_dir;
  std::string format = "nii";
  std::string gpu_choice;                       // -G text
  std::array<int64_t, 3> patch{256, 256, 192};  // (Z, Y, X)
  float spacing = 0.75f;                        // target isotropic spacing, mm
  int64_t out_channels = 18;                    // channels of a probability map
  int64_t num_classes = 18;                     // channels every model must have
  ClassSet cls = ClassSet::native;
  int32_t threads = 0;  // below 1: automatic
  bool tpm = false;
  float temperature = 1.0f;
  bool verbose = true;
  bool upsample = false;
  bool shuffle = false;
  bool lowmem = false;
  bool patch_given = false;
  bool threads_given = false;
  bool workspace_given = false;
  bool mem_limit_given = false;
  bool coreml_units_given = false;
  bool no_arena_given = false;
  bool format_given = false;
};

}  // namespace velor
