// The MNN engine: its factory, and its choices of device, GPU tuning mode, precision and kernel-tuning cache file.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "app/settings.h"
#include "app/sliding.h"

namespace velor {

// The inference library's forward types and precision modes used by the engine.
inline constexpr int kForwardCpu = 0;
inline constexpr int kForwardOpenCL = 3;
inline constexpr int kForwardVulkan = 7;
inline constexpr int kPrecisionNormal = 0;
inline constexpr int kPrecisionHigh = 1;
inline constexpr int kPrecisionLow = 2;

// Builds the MNN engine for one weight file; the patch is (Z, Y, X).
std::unique_ptr<Engine> make_engine(const std::string& model_path, std::array<int64_t, 3> patch,
                                    int threads, const std::string& device,
                                    const EngineTuning& tuning, bool verbose);

// Plans the MNN network of one weight file for the patch (Z, Y, X) without running it:
// its class count and the host memory of its engine on device with tuning's choices.
// Throws as make_engine does for a model that cannot be loaded or sized.
ModelPlan plan_model(const std::string& model_path, std::array<int64_t, 3> patch, int threads,
                     const std::string& device, const EngineTuning& tuning);

// Name of the engine kind that make_engine builds, printed by the sliding window: "mnn".
const char* backend_name();

struct DeviceChoice {
  int forward = kForwardCpu;
  // A warning to log when verbose ("%s" takes the device string), or null.
  const char* warning = nullptr;
};

// "cpu", "opencl", "vulkan", "metal", "auto" or empty, or anything else (CPU with a warning).
DeviceChoice choose_device(const std::string& device);
bool is_gpu_forward(int forward);
// The schedule's shared thread/mode field: the CPU thread count (at least 1), or the GPU
// mode bits from KORVEX_TUNE (tune may be null for unset) plus the buffer bit for OpenCL.
int thread_or_mode(int forward, int threads, bool mnn_buffer, const char* tune);
// Precision_Low with fp16, else Precision_High; KORVEX_PRECISION (may be null) overrides.
int choose_precision(bool mnn_fp16, const char* precision_env);
// "-" + the sanitised "p<platform>g<device>[v<cuda_visible>]", at most 28 characters.
std::string gpu_cache_tag(int platform, int device, const char* cuda_visible);
// The kernel-tuning cache file for this device, precision, model size and GPU; creates its
// folder. Empty when there is no cache root (no KORVEX_CACHE_DIR and no HOME) or no folder,
// and, after a warning that names it, when the protected-links rule refuses a link on the
// way to the file (io/output_target.h).
std::string default_mnn_cache_path(int forward, int precision, const std::string& model_path,
                                   int platform, int device);

// The class count C of an output shaped [1, C, pz, py, px] for the (Z, Y, X) patch;
// any other shape throws std::runtime_error naming the model path and the dimensions.
int64_t checked_output_classes(const std::vector<int>& dims, const std::array<int64_t, 3>& patch,
                               const std::string& model_path);

// Why a session could not be made ready for the (Z, Y, X) patch, for the user: status is
// the library's resize status (1 out of memory, else planning failed), reason its own
// words, stride what the network's strides shrink each axis by (Z, Y, X), on_gpu whether
// the session's main backend is a GPU. A patch the strides do not divide gets the
// nearest sizes that they do.
std::string resize_failure_message(int status, const std::array<int64_t, 3>& patch,
                                   const std::string& model_path, const std::string& reason,
                                   const std::array<int64_t, 3>& stride, bool on_gpu);

}  // namespace velor
