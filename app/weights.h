// Model-weight store: weight files on disk, in the cache, or downloaded with curl.
#pragma once

#include <cstdint>
#include <string>

namespace velor {

enum class WeightVariant : int32_t { dynshape = 0, coreml = 1, mnn_n3d = 2 };

// Turns a model token into a local weight-file path; throws std::runtime_error.
// progress chooses curl's progress bar ("-#") over silence ("-s").
std::string resolve_model_path(const std::string& token, bool progress, WeightVariant variant);
// KORVEX_CACHE_DIR when set and not empty, else $HOME (or ".") + "/.cache/korvex/models".
std::string default_cache_dir();
const char* variant_str(WeightVariant variant);
// KORVEX_WEIGHTS_BASE_URL when set and not empty, else the built-in document-server prefix;
// the file name is appended to it directly.
std::string default_weights_url(WeightVariant variant);

namespace weights_detail {

// The text in POSIX shell single quotes, each ' written as '\''.
std::string quote(const std::string& s);
// Percent-encodes every byte outside the URL unreserved set (A-Z a-z 0-9 - . _ ~).
std::string url_encode(const std::string& s);
// The URL with the user-info part of its authority ("user:pass@") replaced by "***@".
std::string mask_userinfo(const std::string& url);

}  // namespace weights_detail
}  // namespace velor
