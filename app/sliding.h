// Sliding-window inference over a whole volume and the engine interface.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "app/korvex.h"
#include "app/preprocess.h"

namespace velor {

// Fold-averaged, Gaussian-weighted class scores laid out [c][z][y][x], X fastest.
struct LogitTensor {
  std::vector<float> data;
  int64_t channels = 0;
  int64_t nz = 0;
  int64_t ny = 0;
  int64_t nx = 0;
};

// An inference engine for one network; owned solely by its user and used on
// the thread that created it.
class Engine {
 public:
  virtual ~Engine() = default;
  // in: one patch, pz*py*px floats [z][y][x]; out: C*pz*py*px scores [c][z][y][x].
  virtual void run_tile(const float* in, float* out) = 0;
  virtual int64_t num_classes() const = 0;
  virtual bool gpu_accum_supported() const { return false; }
  virtual bool gpu_accum_begin(const std::array<int64_t, 3>& padded_shape, const float* gaussian) {
    (void)padded_shape;
    (void)gaussian;
    return false;
  }
  virtual void gpu_accum_tile(const float* in, int64_t z0, int64_t y0, int64_t x0) {
    (void)in;
    (void)z0;
    (void)y0;
    (void)x0;
  }
  virtual void gpu_accum_finish(float* accum) { (void)accum; }
};

// Builds the MNN engine for one weight file; the patch is (Z, Y, X).
std::unique_ptr<Engine> make_engine(const std::string& model_path, std::array<int64_t, 3> patch,
                                    int threads, const std::string& device,
                                    const EngineTuning& tuning, bool verbose);

LogitTensor sliding_window(const Volume& vol, const std::vector<std::string>& model_paths,
                           std::array<int64_t, 3> patch, int64_t num_classes, int threads,
                           float step, bool verbose, const std::string& device,
                           const std::string& trt_cache_dir, const EngineTuning& tuning);

}  // namespace velor
