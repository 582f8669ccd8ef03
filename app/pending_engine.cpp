// Stand-in for the MNN engine factory until the engine is part of the build.
#include <stdexcept>

#include "app/sliding.h"

namespace velor {

std::unique_ptr<Engine> make_engine(const std::string& model_path, std::array<int64_t, 3>, int,
                                    const std::string&, const EngineTuning&, bool) {
  throw std::runtime_error("the MNN engine is not available in this build yet: " + model_path);
}

}  // namespace velor
