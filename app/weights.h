// Model-weight store: weight files on disk, in the cache, or downloaded with curl.
#pragma once

#include <cstdint>
#include <string>

namespace velor {

enum class WeightVariant : int32_t { dynshape = 0, coreml = 1, mnn_n3d = 2 };

// Turns a model token into a local weight-file path; throws std::runtime_error.
// progress chooses curl's progress bar ("-#") over silence ("-s"). A download is
// cached only when it is a model the inference library can load and no larger
// than max_model_bytes(); a signal that ends korvex during it is passed on to curl,
// and korvex then ends by that signal with nothing left in the cache. curl gives up
// on a server that takes no connection within 30 s or sends less than 1 KiB/s
// for 60 s; after that the plain file is not asked for. The error names, one
// per line, that no file is at a token written as a path (one holding a '/'), a
// cache folder that could not be made, and the cause of each failed download
// (curl's failure, a cache that takes no file, a download that was discarded),
// and closes with advice that fits those causes.
std::string resolve_model_path(const std::string& token, bool progress, WeightVariant variant);
// KORVEX_CACHE_DIR when set and not empty, else $HOME (or ".") + "/.cache/korvex/models".
std::string default_cache_dir();
const char* variant_str(WeightVariant variant);
// KORVEX_WEIGHTS_BASE_URL when set and not empty, else the built-in document-server prefix;
// the file name is appended to it directly.
std::string default_weights_url(WeightVariant variant);

namespace weights_detail {

// Largest weight file a download may give when KORVEX_MAX_MODEL_BYTES is unset (4 GiB).
constexpr uint64_t kDefaultMaxModelBytes = 4ull << 30;

// KORVEX_MAX_MODEL_BYTES (a positive decimal byte count) when set and not empty,
// else kDefaultMaxModelBytes; throws std::runtime_error naming a bad value.
uint64_t max_model_bytes();
// The curl config line that hands curl the URL: url = "...", with \, ", newline
// and carriage return escaped as curl's config syntax reads them.
std::string curl_config_line(const std::string& url);
// Percent-encodes every byte outside the URL unreserved set (A-Z a-z 0-9 - . _ ~).
std::string url_encode(const std::string& s);
// The URL with everything between "://" and its last "@" replaced by "***"
// ("https://***@host/..."), so that no password shows, whatever raw "/", "?",
// "#" or "@" it holds (an "@" in the path or query counts as well).
std::string mask_userinfo(const std::string& url);

}  // namespace weights_detail
}  // namespace velor
