// Sliding-window inference over a whole volume and the engine interface.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/settings.h"
#include "io/records.h"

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
  // Runs one patch as run_tile does, but leaves its C*pz*py*px scores [c][z][y][x] in
  // memory of the engine's own and returns them there, valid until the engine's next
  // call. Returns nullptr without running when the engine keeps no such memory (the
  // default); run_tile is then the way to run the patch.
  virtual const float* run_tile_scores(const float* in) {
    (void)in;
    return nullptr;
  }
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

// A fold whose class scores are not all finite (NaN or infinity); the message names
// the fold, its weight file and how many voxels are affected.
struct NonFiniteScores : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// An engine whose buffers could not be allocated in host memory; the message names the
// patch, the weight file and smaller patches to try.
struct HostMemoryExhausted : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// What the network of one weight file needs for a patch: its class count, and the host
// memory its engine takes (the model and the session's buffers; for a GPU device only
// the host's share).
struct ModelPlan {
  int64_t classes = 0;
  double host_bytes = 0.0;
};

// Plans one fold; same parameters as plan_model (engine_mnn.h).
using ModelPlanner = std::function<ModelPlan(const std::string& model_path,
                                             std::array<int64_t, 3> patch, int threads,
                                             const std::string& device,
                                             const EngineTuning& tuning)>;

// Throws the refusal of a fold whose network has classes channels where expected are wanted.
void check_fold_classes(size_t fold, const std::string& model_path, int64_t classes,
                        int64_t expected);

// Runs the network of every weight file (one per fold) over vol in Gaussian-blended
// patches of size patch (Z, Y, X) whose starts lie at most step * patch apart, and
// returns the fold-averaged class scores on vol's grid. threads is the run's thread
// count as the driver resolved it (below 1 counts as 1); it sizes the accumulation
// workers and reaches the engine. Throws std::invalid_argument for a patch size below
// 1 or a step outside (0, 1], std::runtime_error for no weight files or a network
// whose class count is not num_classes, NonFiniteScores when a fold's scores are not
// all finite; engine failures reach the caller unchanged.
LogitTensor sliding_window(const Volume& vol, const std::vector<std::string>& model_paths,
                           std::array<int64_t, 3> patch, int64_t num_classes, int threads,
                           float step, bool verbose, const std::string& device,
                           const std::string& trt_cache_dir, const EngineTuning& tuning);

// Builds the engine of one fold; same parameters as make_engine (engine_mnn.h).
using EngineFactory = std::function<std::unique_ptr<Engine>(
    const std::string& model_path, std::array<int64_t, 3> patch, int threads,
    const std::string& device, const EngineTuning& tuning, bool verbose)>;

// sliding_window with engines built by factory; backend names them in the log.
LogitTensor sliding_window(const EngineFactory& factory, const char* backend, const Volume& vol,
                           const std::vector<std::string>& model_paths,
                           std::array<int64_t, 3> patch, int64_t num_classes, int threads,
                           float step, bool verbose, const std::string& device,
                           const std::string& trt_cache_dir, const EngineTuning& tuning);

// Pieces of the sliding window, declared for its tests.

// Tile start offsets along one axis of padded size image (>= patch): 0 first,
// image - patch last, neighbours at most patch * step apart.
std::vector<int64_t> compute_steps(int64_t image, int64_t patch, float step);
// Gaussian importance weights of one patch (Z, Y, X), [z][y][x]: 10 at the
// centre voxel, no zeros.
std::vector<float> gaussian_importance_map(std::array<int64_t, 3> patch);
// Half-open class ranges of the host accumulation, one per thread, the calling
// thread's first; threads below 1 counts as 1.
std::vector<std::array<int64_t, 2>> accumulation_ranges(int64_t classes, int threads);
// Voxels of t where at least one class score is NaN or infinite.
int64_t non_finite_voxels(const LogitTensor& t);

}  // namespace velor
