// Stand-in for the model-weight store until it is part of the build.
#include <stdexcept>
#include <string>

#include "app/weights.h"

namespace velor {

std::string resolve_model_path(const std::string& token, bool, WeightVariant) {
  throw std::runtime_error("the weight store is not available in this build yet: " + token);
}
std::string default_cache_dir() {
  throw std::runtime_error("the weight store is not available in this build yet");
}
const char* variant_str(WeightVariant) {
  throw std::runtime_error("the weight store is not available in this build yet");
}
std::string default_weights_url(WeightVariant) {
  throw std::runtime_error("the weight store is not available in this build yet");
}

}  // namespace velor
