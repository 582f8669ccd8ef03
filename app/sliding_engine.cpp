// The sliding window as the driver calls it: one MNN engine per fold.
#include "app/sliding.h"

#include "app/engine_mnn.h"

namespace velor {

LogitTensor sliding_window(const Volume& vol, const std::vector<std::string>& model_paths,
                           std::array<int64_t, 3> patch, int64_t num_classes, int threads,
                           float step, bool verbose, const std::string& device,
                           const std::string& trt_cache_dir, const EngineTuning& tuning) {
  return sliding_window(EngineFactory(make_engine), backend_name(), vol, model_paths, patch,
                        num_classes, threads, step, verbose, device, trt_cache_dir, tuning);
}

}  // namespace velor
