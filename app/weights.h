// Model-weight store: weight files on disk, in the cache, or downloaded with curl.
#pragma once

#include <cstdint>
#include <string>

namespace velor {

enum class WeightVariant : int32_t { dynshape = 0, coreml = 1, mnn_n3d = 2 };

// Turns a model token into a local weight-file path; throws std::runtime_error.
std::string resolve_model_path(const std::string& token, bool progress, WeightVariant variant);
std::string default_cache_dir();
const char* variant_str(WeightVariant variant);
std::string default_weights_url(WeightVariant variant);

}  // namespace velor
