// Stand-in for the sliding window until it is part of the build.
#include <stdexcept>

#include "app/sliding.h"

namespace velor {

LogitTensor sliding_window(const Volume&, const std::vector<std::string>&, std::array<int64_t, 3>,
                           int64_t, int, float, bool, const std::string&, const std::string&,
                           const EngineTuning&) {
  throw std::runtime_error("the sliding window is not available in this build yet");
}

}  // namespace velor
