// MNN engine: one fold's network in an MNN session, run one patch at a time.
#include "app/engine_mnn.h"

#include <MNN/Interpreter.hpp>
#include <MNN/Tensor.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#include "app/sliding.h"
#include "app/velor_log.h"
#include "io/file_bytes.h"
#include "io/output_target.h"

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

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count() / 1e6;
}

struct TensorDeleter {
  void operator()(MNN::Tensor* t) const { MNN::Tensor::destroy(t); }
};
using TensorPtr = std::unique_ptr<MNN::Tensor, TensorDeleter>;

std::string join_dims(const std::vector<int>& dims) {
  std::string s;
  for (size_t i = 0; i < dims.size(); ++i) s += (i ? "," : "") + std::to_string(dims[i]);
  return s;
}

// Throws the per-tile OpenCL failure recorded on this thread, if any.
void throw_if_cl_error() {
  int e = velor_mnn_get_last_cl_error();
  if (e == 0) return;
  throw std::runtime_error(
      "MNN: OpenCL allocation/runtime error during runSession (CL error " + std::to_string(e) +
      "). The output tensor is likely corrupt. On low-VRAM GPUs try a smaller patch (e.g. "
      "`-P 64x64x64`), or fall back to `-c cpu`. Earlier stderr lines beginning with 'CL ERROR "
      "CODE : " +
      std::to_string(e) + ", info:...' identify the failing op.");
}

// The start of the warning for a tuning cache that is not used.
std::string tuning_cache_unused(const std::string& path) { return "not using the tuning cache " + path; }

// The library's reader of the tuning cache: nothing is read through a link the
// protected-links rule refuses, which is warned about.
bool read_tuning_cache(const char* path, std::vector<uint8_t>* out) {
  bool refused = false;
  try {
    *out = io::read_whole_file_under_link_rule(path, tuning_cache_unused(path), "", &refused);
    return true;
  } catch (const std::exception& e) {
    if (refused) log_warn("%s", e.what());
    return false;
  }
}

// Per-process profiling state shared by every engine (all on the engine's one thread).
struct Profile {
  int op_prof = -1;
  bool phase_reg = false;
  bool registered = false;
  int64_t t_n = 0;
  double t_copyin = 0, t_run = 0, t_copyout = 0;
  std::map<std::string, std::pair<double, int64_t>>* acc = nullptr;
  Clock::time_point op_start;
};

Profile& profile() {
  static Profile* p = new Profile;  // outlives the exit-time reports
  return *p;
}

void print_op_profile() {
  Profile& p = profile();
  std::vector<std::pair<std::string, std::pair<double, int64_t>>> rows(p.acc->begin(), p.acc->end());
  std::sort(rows.begin(), rows.end(),
            [](const auto& a, const auto& b) { return a.second.first > b.second.first; });
  double sum = 0;
  for (const auto& r : rows) sum += r.second.first;
  std::fprintf(stderr, "\n[op-profile] per-op-type GPU time (wait-bracketed)\n");
  for (const auto& r : rows) {
    double total = r.second.first;
    int64_t n = r.second.second;
    std::fprintf(stderr, "  %-28s n=%-5ld total=%8.1f ms  avg=%8.1f us  pct=%5.1f%%\n",
                 r.first.c_str(), static_cast<long>(n), total / 1000.0,
                 total / static_cast<double>(n > 0 ? n : 1), 100.0 * total / std::max(sum, 1.0));
  }
  std::fprintf(stderr, "  [op-profile total]: %.1f ms\n", sum / 1000.0);
}

void print_phase_report() {
  const Profile& p = profile();
  auto per = [&](double total) { return p.t_n > 1 ? total / static_cast<double>(p.t_n) : total; };
  std::fprintf(stderr,
               "\n[phase] run_tile breakdown over %ld tiles:\n"
               "  copyFromHostTensor (H->D): %8.1f ms  (%6.1f ms/tile)\n"
               "  runSession (GPU, synced) : %8.1f ms  (%6.1f ms/tile)\n"
               "  copyToHostTensor   (D->H): %8.1f ms  (%6.1f ms/tile)\n",
               static_cast<long>(p.t_n), p.t_copyin, per(p.t_copyin), p.t_run, per(p.t_run),
               p.t_copyout, per(p.t_copyout));
}

bool profile_before_op(const std::vector<MNN::Tensor*>&, const MNN::OperatorInfo*) {
  profile().op_start = Clock::now();
  return true;
}

bool profile_after_op(const std::vector<MNN::Tensor*>& outputs, const MNN::OperatorInfo* info) {
  if (!outputs.empty() && outputs[0]) outputs[0]->wait(MNN::Tensor::MAP_TENSOR_READ, true);
  Profile& p = profile();
  double us = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - p.op_start).count() /
              1000.0;
  auto& e = (*p.acc)[info->type()];
  e.first += us;
  e.second += 1;
  return true;
}

class MnnEngine : public Engine {
 public:
  MnnEngine(const std::string& model_path, std::array<int64_t, 3> patch, int threads,
            const std::string& device, int gpu_platform, int gpu_device, bool gpu_explicit,
            bool mnn_fp16, bool mnn_buffer, bool verbose);
  // A CPU session of the network sized for one patch, only to be planned: no tuning
  // cache, no log lines.
  MnnEngine(const std::string& model_path, std::array<int64_t, 3> patch, int threads);
  // Whether a session of this network on the GPU forward type with these choices runs
  // on the device (false when the library falls back to the CPU). The session is not
  // sized, so nothing is planned on the device for a network whose input shape is
  // given at resize; it is released before returning.
  bool starts_on_device(int forward, int threads, const EngineTuning& tuning);
  ~MnnEngine() override;
  // Bytes the session plans in host memory for its tensors.
  double planned_host_bytes();
  // True when the scores are read where the library leaves them (no host copy).
  bool scores_in_place() const;
  void run_tile(const float* in, float* out) override;
  const float* run_tile_scores(const float* in) override;
  int64_t num_classes() const override { return classes; }

 private:
  // Steps of the construction: read the model, create the session (and find its input),
  // size it for one patch (and check its output).
  void load_model(const std::string& model_path, bool timing);
  void create_session(const MNN::ScheduleConfig& schedule, const std::string& model_path,
                      bool timing);
  void resize_for_patch(std::array<int64_t, 3> patch, const std::string& model_path, bool timing);
  // Copies the patch in and runs the session; the times feed the phase report.
  void run_session(const float* in, Clock::time_point& t0, Clock::time_point& t1);
  // Copies the output into the host memory `out` of the output's shape.
  void copy_out(float* out) const;
  void record_phases(Clock::time_point t0, Clock::time_point t1, Clock::time_point t2);

  std::shared_ptr<MNN::Interpreter> interpreter;
  MNN::Session* session = nullptr;
  MNN::Tensor* input_tensor = nullptr;
  MNN::Tensor* output_tensor = nullptr;
  // The patch goes in, and the scores come out, through tensors that only wrap the
  // caller's memory; the shapes are all that is kept.
  std::vector<int> input_shape;
  std::vector<int> output_shape;
  // Host copy of the scores, only for outputs the host cannot read in place.
  std::vector<float> host_scores;
  int64_t classes = 0;
  std::string cache_path;
  bool profiling = false;
};

// The library's configuration of one session. The schedule points at the backend
// record and that at the device selection, so the whole stays where it was built.
struct SessionConfig {
  MNN::BackendConfig backend;
  MNN::ScheduleConfig schedule;
  MNNDeviceContext selection;

  SessionConfig() = default;
  SessionConfig(const SessionConfig&) = delete;
  SessionConfig& operator=(const SessionConfig&) = delete;
};

// Fills c for the forward type; a chosen OpenCL GPU gets the device selection record.
void configure_session(SessionConfig& c, int forward, int threads, bool mnn_fp16, bool mnn_buffer,
                       bool chosen_gpu, int gpu_platform, int gpu_device) {
  c.backend.memory = MNN::BackendConfig::Memory_Normal;
  c.backend.power = MNN::BackendConfig::Power_Normal;
  c.backend.precision = static_cast<MNN::BackendConfig::PrecisionMode>(
      choose_precision(mnn_fp16, std::getenv("KORVEX_PRECISION")));
  c.schedule.type = static_cast<MNNForwardType>(forward);
  c.schedule.numThread = thread_or_mode(forward, threads, mnn_buffer, std::getenv("KORVEX_TUNE"));
  c.schedule.backupType = MNN_FORWARD_CPU;
  // A GPU session's CPU side (ops the GPU cannot run, or all when it cannot start).
  c.schedule.cpuThread = threads;
  c.schedule.backendConfig = &c.backend;
  if (forward == kForwardOpenCL && chosen_gpu) {
    c.selection.deviceId = gpu_device;
    c.selection.platformId = gpu_platform;
    c.selection.platformSize = 0;
    c.selection.contextPtr = nullptr;
    c.backend.sharedContext = &c.selection;
  }
}

MnnEngine::MnnEngine(const std::string& model_path, std::array<int64_t, 3> patch, int threads,
                     const std::string& device, int gpu_platform, int gpu_device,
                     bool gpu_explicit, bool mnn_fp16, bool mnn_buffer, bool verbose) {
  const bool timing = std::getenv("KORVEX_PHASE") || std::getenv("KORVEX_OP_PROFILE");
  load_model(model_path, timing);

  const DeviceChoice choice = choose_device(device);
  if (choice.warning && verbose) log_warn(choice.warning, device.c_str());
  const int forward = choice.forward;
  const bool chosen_gpu = gpu_device > 0 || gpu_explicit || gpu_platform > 0;
  SessionConfig config;
  configure_session(config, forward, threads, mnn_fp16, mnn_buffer, chosen_gpu, gpu_platform,
                    gpu_device);
  if (forward == kForwardVulkan && (gpu_device > 0 || gpu_explicit))
    setenv("MNN_VULKAN_DEVICE", std::to_string(gpu_device).c_str(), 1);

  cache_path = default_mnn_cache_path(forward, config.backend.precision, model_path, gpu_platform,
                                      gpu_device);
  if (!cache_path.empty()) {
    interpreter->setCacheFile(cache_path.c_str(), 128);
    interpreter->setCacheReader(read_tuning_cache);
    interpreter->setCacheWriter(io::store_whole_file);
    interpreter->setSessionMode(MNN::Interpreter::Session_Backend_Fix);
    if (verbose) log_tag("mnn", "tuning cache: %s", cache_path.c_str());
  }
  create_session(config.schedule, model_path, timing);
  resize_for_patch(patch, model_path, timing);

  if (verbose) {
    const char* label = device_label(forward);
    const bool gpu = is_gpu_forward(forward);
    const char* field = gpu ? "gpu_mode" : "numThread";
    const int mode = config.schedule.numThread;
    if (gpu && chosen_gpu)
      log_tag("mnn", "%s device=%s[platform=%d,device=%d] %s=%d num_classes=%lld",
              model_path.c_str(), label, gpu_platform, gpu_device, field, mode,
              static_cast<long long>(classes));
    else
      log_tag("mnn", "%s device=%s %s=%d num_classes=%lld", model_path.c_str(), label, field, mode,
              static_cast<long long>(classes));
  }
}

MnnEngine::MnnEngine(const std::string& model_path, std::array<int64_t, 3> patch, int threads) {
  load_model(model_path, false);
  SessionConfig config;
  configure_session(config, kForwardCpu, threads, false, true, false, 0, 0);
  create_session(config.schedule, model_path, false);
  resize_for_patch(patch, model_path, false);
}

bool MnnEngine::starts_on_device(int forward, int threads, const EngineTuning& tuning) {
  SessionConfig config;
  const bool chosen_gpu = tuning.gpu_device > 0 || tuning.gpu_explicit || tuning.gpu_platform > 0;
  configure_session(config, forward, threads, tuning.mnn_fp16, tuning.mnn_buffer, chosen_gpu,
                    tuning.gpu_platform, tuning.gpu_device);
  MNN::Session* probe = interpreter->createSession(config.schedule);
  if (!probe) return false;
  int types[1] = {MNN_FORWARD_CPU};
  interpreter->getSessionInfo(probe, MNN::Interpreter::BACKENDS, types);
  interpreter->releaseSession(probe);
  return types[0] != MNN_FORWARD_CPU;
}

double MnnEngine::planned_host_bytes() {
  float mb = 0.0f;
  interpreter->getSessionInfo(session, MNN::Interpreter::MEMORY, &mb);
  return static_cast<double>(mb) * 1048576.0;
}

bool MnnEngine::scores_in_place() const {
  return output_tensor->host<float>() != nullptr &&
         output_tensor->getDimensionType() == MNN::Tensor::CAFFE &&
         output_tensor->getType() == halide_type_of<float>();
}

void MnnEngine::load_model(const std::string& model_path, bool timing) {
  setenv("VELOR_DISABLE_GEOM_CONV3D", "1", 0);
  setenv("VELOR_DISABLE_GEOM_DECONV3D", "1", 0);
  const auto t = Clock::now();
  {
    // Only a regular file is read, and only as far as its size: a folder, a device
    // or a pipe is refused with the volume readers' message. The bytes read are the
    // ones loaded, reached through no link the protected-links rule refuses.
    const std::vector<uint8_t> bytes = io::read_whole_file_under_link_rule(
        model_path, "MNN: failed to load model: " + model_path, "failed to read file: " + model_path);
    interpreter.reset(MNN::Interpreter::createFromBuffer(bytes.data(), bytes.size()),
                      [](MNN::Interpreter* p) { MNN::Interpreter::destroy(p); });
  }
  if (!interpreter) throw std::runtime_error("MNN: failed to load model: " + model_path);
  if (timing)
    std::fprintf(stderr, "[mnn-ctor] createFromFile (parse %s): %.1f ms\n", model_path.c_str(),
                 ms_since(t));
}

void MnnEngine::create_session(const MNN::ScheduleConfig& schedule, const std::string& model_path,
                               bool timing) {
  const auto t = Clock::now();
  session = interpreter->createSession(schedule);
  if (!session) throw std::runtime_error("MNN: createSession failed for " + model_path);
  if (timing) std::fprintf(stderr, "[mnn-ctor] createSession: %.1f ms\n", ms_since(t));

  input_tensor = interpreter->getSessionInput(session, nullptr);
  if (!input_tensor) throw std::runtime_error("MNN: no input tensor in " + model_path);
}

void MnnEngine::resize_for_patch(std::array<int64_t, 3> patch, const std::string& model_path,
                                 bool timing) {
  const int pz = static_cast<int>(patch[0]), py = static_cast<int>(patch[1]),
            px = static_cast<int>(patch[2]);
  const auto t = Clock::now();
  interpreter->resizeTensor(input_tensor, {1, 1, pz, py, px});
  interpreter->resizeSession(session);
  int status = -1;
  interpreter->getSessionInfo(session, MNN::Interpreter::RESIZE_STATUS, &status);
  if (status != 0) {
    std::string reason;
    std::array<int64_t, 3> stride{1, 1, 1};
    int backends[2] = {kForwardCpu, kForwardCpu};
    interpreter->getSessionInfo(session, MNN::Interpreter::RESIZE_REASON, &reason);
    interpreter->getSessionInfo(session, MNN::Interpreter::INPUT_STRIDE, stride.data());
    interpreter->getSessionInfo(session, MNN::Interpreter::BACKENDS, backends);
    const bool on_gpu = is_gpu_forward(backends[0]);
    const std::string message =
        resize_failure_message(status, patch, model_path, reason, stride, on_gpu);
    if (status == 1 && !on_gpu) throw HostMemoryExhausted(message);
    throw std::runtime_error(message);
  }
  if (timing)
    std::fprintf(stderr, "[mnn-ctor] resizeSession (buffer alloc + kernel build): %.1f ms\n",
                 ms_since(t));

  output_tensor = interpreter->getSessionOutput(session, nullptr);
  if (!output_tensor) throw std::runtime_error("MNN: no output tensor in " + model_path);
  output_shape = output_tensor->shape();
  classes = checked_output_classes(output_shape, patch, model_path);
  input_shape = {1, 1, pz, py, px};
}

MnnEngine::~MnnEngine() {
  if (session && !cache_path.empty()) interpreter->updateCacheFile(session, 0);
}

void MnnEngine::run_session(const float* in, Clock::time_point& t0, Clock::time_point& t1) {
  velor_mnn_clear_last_cl_error();
  Profile& prof = profile();
  if (prof.op_prof < 0) {
    const char* v = std::getenv("KORVEX_OP_PROFILE");
    prof.op_prof = (v && v[0] == '1') ? 1 : 0;
    if (prof.op_prof == 1 && !prof.phase_reg) {
      prof.phase_reg = true;
      std::atexit(print_phase_report);
    }
  }
  profiling = prof.op_prof == 1;

  t0 = Clock::now();
  // The library only reads a host tensor it copies from.
  TensorPtr wrapped(MNN::Tensor::create(input_shape, halide_type_of<float>(),
                                        const_cast<float*>(in), MNN::Tensor::CAFFE));
  if (!wrapped || !input_tensor->copyFromHostTensor(wrapped.get()))
    throw std::runtime_error("MNN: copyFromHostTensor failed");
  t1 = Clock::now();

  int code;
  if (!profiling) {
    code = interpreter->runSession(session);
  } else {
    if (!prof.acc) prof.acc = new std::map<std::string, std::pair<double, int64_t>>;
    if (!prof.registered) {
      prof.registered = true;
      std::atexit(print_op_profile);
    }
    code = interpreter->runSessionWithCallBackInfo(session, profile_before_op, profile_after_op,
                                                   false);
  }
  if (code != 0) throw std::runtime_error("MNN: runSession failed with code " + std::to_string(code));
  throw_if_cl_error();
  if (profiling) {
    output_tensor->wait(MNN::Tensor::MAP_TENSOR_READ, true);
    throw_if_cl_error();
  }
}

void MnnEngine::copy_out(float* out) const {
  TensorPtr wrapped(MNN::Tensor::create(output_shape, halide_type_of<float>(), out,
                                        MNN::Tensor::CAFFE));
  const bool copied = wrapped && output_tensor->copyToHostTensor(wrapped.get());
  // OpenCL failures of the queued work surface only once the copy-out has waited for
  // it; they are named before the copy-out's own failure.
  throw_if_cl_error();
  if (!copied) throw std::runtime_error("MNN: copyToHostTensor failed");
}

void MnnEngine::record_phases(Clock::time_point t0, Clock::time_point t1, Clock::time_point t2) {
  if (!profiling) return;
  auto ms = [](Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(b - a).count() / 1e6;
  };
  Profile& prof = profile();
  prof.t_n += 1;
  prof.t_copyin += ms(t0, t1);
  prof.t_run += ms(t1, t2);
  prof.t_copyout += ms(t2, Clock::now());
}

void MnnEngine::run_tile(const float* in, float* out) {
  Clock::time_point t0, t1;
  run_session(in, t0, t1);
  const auto t2 = Clock::now();
  copy_out(out);
  record_phases(t0, t1, t2);
}

const float* MnnEngine::run_tile_scores(const float* in) {
  Clock::time_point t0, t1;
  run_session(in, t0, t1);
  const auto t2 = Clock::now();
  // A planar float output in host memory (the CPU backend's) is read where the
  // library left it; any other is copied out once into the engine's own buffer.
  const float* scores = output_tensor->host<float>();
  if (!scores_in_place()) {
    if (host_scores.empty())
      host_scores.resize(static_cast<size_t>(output_tensor->elementSize()));
    copy_out(host_scores.data());
    scores = host_scores.data();
  }
  record_phases(t0, t1, t2);
  return scores;
}

}  // namespace

std::unique_ptr<Engine> make_engine(const std::string& model_path, std::array<int64_t, 3> patch,
                                    int threads, const std::string& device,
                                    const EngineTuning& tuning, bool verbose) {
  return std::make_unique<MnnEngine>(model_path, patch, threads, device, tuning.gpu_platform,
                                     tuning.gpu_device, tuning.gpu_explicit, tuning.mnn_fp16,
                                     tuning.mnn_buffer, verbose);
}

ModelPlan plan_model(const std::string& model_path, std::array<int64_t, 3> patch, int threads,
                     const std::string& device, const EngineTuning& tuning) {
  // A CPU session is planned whatever the device: it gives the class count and the
  // output shape, and on the CPU (also when a GPU cannot start) the host memory of the
  // run's own session. The library's copy of the model and the session's packed
  // weights each take about the file's size.
  MnnEngine probe(model_path, patch, threads);
  ModelPlan plan;
  plan.classes = probe.num_classes();
  std::error_code ec;
  const double file = static_cast<double>(fs::file_size(model_path, ec));
  const double weights = 2.0 * (ec ? 0.0 : file);
  const double scores = 4.0 * static_cast<double>(plan.classes) * static_cast<double>(patch[0]) *
                        static_cast<double>(patch[1]) * static_cast<double>(patch[2]);
  const int forward = choose_device(device).forward;
  if (is_gpu_forward(forward) && probe.starts_on_device(forward, threads, tuning)) {
    // The tensors live on the device; the host keeps the model and a copy of the scores.
    plan.host_bytes = weights + scores;
  } else {
    plan.host_bytes =
        probe.planned_host_bytes() + weights + (probe.scores_in_place() ? 0.0 : scores);
  }
  return plan;
}

int64_t checked_output_classes(const std::vector<int>& dims, const std::array<int64_t, 3>& patch,
                               const std::string& model_path) {
  bool ok = dims.size() == 5 && dims[0] == 1 && dims[1] > 0 && dims[2] == patch[0] &&
            dims[3] == patch[1] && dims[4] == patch[2];
  if (!ok)
    throw std::runtime_error("MNN: unexpected output rank/batch for " + model_path + " (got [" +
                             join_dims(dims) + "]; expected [1, C, Z, Y, X])");
  return dims[1];
}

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

namespace {
std::string size_text(const std::array<int64_t, 3>& s) {
  return std::to_string(s[0]) + "x" + std::to_string(s[1]) + "x" + std::to_string(s[2]);
}

// " Retry with a smaller patch, e.g. -P <a> or -P <b>[, or --lowmem]." naming only patches
// smaller than `patch` (no size larger, one smaller): the low-memory presets' patches, then
// half the patch, each cut down to a multiple of the strides (Z, Y, X) but not below one;
// --lowmem while its patch is among them. Empty when no smaller patch is left.
std::string smaller_patch_advice(const std::array<int64_t, 3>& patch,
                                 const std::array<int64_t, 3>& stride) {
  using Patch = std::array<int64_t, 3>;
  const Patch lowmem{192, 192, 128};
  std::vector<Patch> smaller;
  for (Patch p : {lowmem, Patch{128, 128, 96}, Patch{patch[0] / 2, patch[1] / 2, patch[2] / 2}}) {
    bool within = true, below = false;
    for (int a = 0; a < 3; ++a) {
      const int64_t s = std::max<int64_t>(1, stride[a]);
      p[a] = std::max(s, p[a] / s * s);
      within = within && p[a] <= patch[a];
      below = below || p[a] < patch[a];
    }
    if (within && below && std::find(smaller.begin(), smaller.end(), p) == smaller.end())
      smaller.push_back(p);
    if (smaller.size() == 2) break;
  }
  if (smaller.empty()) return "";
  std::string text = " Retry with a smaller patch, e.g. -P " + size_text(smaller[0]);
  if (smaller.size() > 1) text += " or -P " + size_text(smaller[1]);
  if (smaller[0] == lowmem) text += ", or --lowmem";
  return text + ".";
}
}  // namespace

std::string resize_failure_message(int status, const std::array<int64_t, 3>& patch,
                                   const std::string& model_path, const std::string& reason,
                                   const std::array<int64_t, 3>& stride, bool on_gpu) {
  const std::string detail = "(RESIZE_STATUS=" + std::to_string(status) + ": " + reason + ")";
  if (status == 1) {
    return "MNN: failed to allocate buffers for a " + size_text(patch) + " patch of " + model_path +
           " " + detail + ": out of " + (on_gpu ? "GPU memory" : "memory") + "." +
           smaller_patch_advice(patch, stride);
  }
  std::string text =
      "MNN: cannot plan " + model_path + " for a " + size_text(patch) + " patch " + detail;
  std::array<int64_t, 3> below = patch, above = patch;
  bool divides = true;
  for (int a = 0; a < 3; ++a) {
    const int64_t s = std::max<int64_t>(1, stride[a]);
    if (patch[a] % s == 0) continue;
    divides = false;
    below[a] = std::max(s, patch[a] / s * s);
    above[a] = (patch[a] / s + 1) * s;
  }
  if (divides) return text + ".";
  return text + ". The network's strides shrink the patch by " + size_text(stride) +
         ", so each patch size must be a multiple of that; the nearest sizes that are: -P " +
         size_text(below) + " or -P " + size_text(above) + ".";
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
  const fs::path folder = root / "mnn-tune";
  std::error_code ec;
  std::string name = std::string(device_label(forward)) + "-" +
                     (precision == kPrecisionLow ? "fp16" : "fp32");
  if (!model_path.empty()) {
    auto size = fs::file_size(model_path, ec);
    if (!ec) name += "-" + std::to_string(size >> 20) + "m";
  }
  if (is_gpu_forward(forward))
    name += gpu_cache_tag(platform, device, env_set_nonempty("CUDA_VISIBLE_DEVICES"));
  const std::string file = (folder / (name + ".cache")).string();
  // No tuning cache, neither read nor written nor its folder made, where a link another
  // user planted leads.
  std::string refusal;
  const int found = io::open_under_link_rule(file, O_PATH, &refusal);
  if (found >= 0) ::close(found);
  if (!refusal.empty()) {
    log_warn("%s: %s", tuning_cache_unused(file).c_str(), refusal.c_str());
    return "";
  }
  fs::create_directories(folder, ec);
  if (ec) return "";
  return file;
}

}  // namespace velor
