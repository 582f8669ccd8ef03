// MNN engine: one fold's network in an MNN session, run one patch at a time.
#include "app/engine_mnn.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace fs = std::filesystem;

namespace velor {
namespace {

const char* env_set_nonempty(const char* name) {
  const char* v = std::getenv(name);
  return (v && *v) ? v : nullptr;
}

const char* device_label(int forward) {
  if (forward == kForwardOpenCL) return "opencl";
  if (forward == kForwardVulkan) return "vulkan";
  return "cpu";
}

}  // namespace

const char* backend_name() { return "mnn"; }

DeviceChoice choose_device(const std::string& device) {
  if (device == "cpu") return {kForwardCpu, nullptr};
  if (device == "opencl") return {kForwardOpenCL, nullptr};
  if (device == "vulkan") return {kForwardVulkan, nullptr};
  if (device == "metal")
    return {kForwardCpu, "[mnn] device=metal requested on non-Apple host; falling back to cpu"};
  if (device == "auto" || device.empty()) return {kForwardOpenCL, nullptr};
  return {kForwardCpu, "[mnn] unknown device='%s'; falling back to cpu"};
}

bool is_gpu_forward(int forward) { return forward == kForwardOpenCL || forward == kForwardVulkan; }

int thread_or_mode(int forward, int threads, bool mnn_buffer, const char* tune) {
  if (!is_gpu_forward(forward)) return threads > 0 ? threads : 1;
  const std::string t = tune ? tune : "";
  if (forward == kForwardVulkan) {
    if (t == "wide") return 4;
    if (t == "heavy") return 2;
    return 1;
  }
  int mode = 16;
  if (t == "none") mode = 1;
  else if (t == "normal") mode = 8;
  else if (t == "wide") mode = 4;
  else if (t == "heavy") mode = 2;
  return mnn_buffer ? mode + 64 : mode;
}

int choose_precision(bool mnn_fp16, const char* precision_env) {
  int p = mnn_fp16 ? kPrecisionLow : kPrecisionHigh;
  if (!precision_env) return p;
  if (std::strcmp(precision_env, "high") == 0) return kPrecisionHigh;
  if (std::strcmp(precision_env, "normal") == 0) return kPrecisionNormal;
  if (std::strcmp(precision_env, "low") == 0) return kPrecisionLow;
  return p;
}

std::string gpu_cache_tag(int platform, int device, const char* cuda_visible) {
  std::string raw = "p" + std::to_string(platform) + "g" + std::to_string(device);
  if (cuda_visible && *cuda_visible) raw += std::string("v") + cuda_visible;
  std::string tag = "-";
  for (char c : raw) {
    if (tag.size() >= 28) break;
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    tag += keep ? c : '_';
  }
  return tag;
}

std::string default_mnn_cache_path(int forward, int precision, const std::string& model_path,
                                   int platform, int device) {
  fs::path root;
  if (const char* dir = env_set_nonempty("KORVEX_CACHE_DIR")) {
    root = dir;
  } else if (const char* home = env_set_nonempty("HOME")) {
    root = fs::path(home) / ".cache" / "korvex";
  } else {
    return "";
  }
  fs::path folder = root / "mnn-tune";
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return "";

  std::string name = std::string(device_label(forward)) + "-" +
                     (precision == kPrecisionLow ? "fp16" : "fp32");
  if (!model_path.empty()) {
    auto size = fs::file_size(model_path, ec);
    if (!ec) name += "-" + std::to_string(size >> 20) + "m";
  }
  if (is_gpu_forward(forward))
    name += gpu_cache_tag(platform, device, env_set_nonempty("CUDA_VISIBLE_DEVICES"));
  return (folder / (name + ".cache")).string();
}

}  // namespace velor
