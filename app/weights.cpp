// Model-weight store: finds a weight file on disk or in the cache, else downloads it with curl.
#include "app/weights.h"

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <vector>

#include "app/velor_log.h"
#include "quorin/zlib.hpp"

#ifndef KORVEX_WEIGHTS_HOST
#error "KORVEX_WEIGHTS_HOST (the default download host) comes from the build"
#endif

namespace fs = std::filesystem;

namespace velor {
namespace weights_detail {

std::string quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) {
    if (c == '\'')
      q += "'\\''";
    else
      q += c;
  }
  q += "'";
  return q;
}

std::string url_encode(const std::string& s) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string mask_userinfo(const std::string& url) {
  size_t scheme_end = url.find("://");
  if (scheme_end == std::string::npos) return url;
  size_t auth = scheme_end + 3;
  size_t auth_end = url.find_first_of("/?#", auth);
  if (auth_end == std::string::npos) auth_end = url.size();
  size_t at = url.rfind('@', auth_end == 0 ? 0 : auth_end - 1);
  if (at == std::string::npos || at < auth) return url;
  return url.substr(0, auth) + "***" + url.substr(at);
}

}  // namespace weights_detail

namespace {

using weights_detail::mask_userinfo;
using weights_detail::quote;

std::string env_or_empty(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

const char* variant_subfolder(WeightVariant variant) {
  switch (variant) {
    case WeightVariant::dynshape:
      return nullptr;
    case WeightVariant::coreml:
      return "coreml";
    case WeightVariant::mnn_n3d:
      return "mnn_n3d";
  }
  return "dynshape";
}

bool starts_with_ci(const std::string& s, const char* prefix) {
  size_t n = std::strlen(prefix);
  if (s.size() < n) return false;
  for (size_t i = 0; i < n; ++i) {
    char a = s[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (a != prefix[i]) return false;
  }
  return true;
}

// A prefix that is not a web or file address could reach curl as an option.
void require_url_scheme(const std::string& base) {
  if (starts_with_ci(base, "https://") || starts_with_ci(base, "http://") ||
      starts_with_ci(base, "file://"))
    return;
  throw std::runtime_error(
      "KORVEX_WEIGHTS_BASE_URL must begin with https://, http:// or file://; refusing to pass it "
      "to curl");
}

bool exists_nonempty(const std::string& path) {
  std::error_code ec;
  auto st = fs::status(path, ec);
  if (ec || !fs::is_regular_file(st)) return fs::exists(st);
  auto size = fs::file_size(path, ec);
  return !ec && size > 0;
}

void remove_quietly(const std::string& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

// Removes the per-process temporaries when a download is abandoned.
struct TempFiles {
  std::vector<std::string> paths;
  ~TempFiles() {
    for (const auto& p : paths) remove_quietly(p);
  }
};

// A curl that died of Ctrl-C or Ctrl-\ ends korvex by the same signal, after clean-up.
void forward_interrupt(int status, TempFiles& temps) {
  int sig = 0;
  if (status != -1 && WIFSIGNALED(status)) sig = WTERMSIG(status);
  // The shell reports a child killed by a signal as 128 + signal.
  if (status != -1 && WIFEXITED(status) && WEXITSTATUS(status) > 128)
    sig = WEXITSTATUS(status) - 128;
  if (sig != SIGINT && sig != SIGQUIT) return;
  for (const auto& p : temps.paths) remove_quietly(p);
  temps.paths.clear();
  std::fflush(nullptr);
  std::signal(sig, SIG_DFL);
  std::raise(sig);
  _exit(128 + sig);
}

// Runs curl for url into out; true when it succeeded and left a non-empty file.
bool curl_fetch(const std::string& url, const std::string& out, bool progress, TempFiles& temps) {
  std::string cmd = std::string("curl -fL ") + (progress ? "-#" : "-s") + " -o " + quote(out) +
                    " " + quote(url);
  int status = std::system(cmd.c_str());
  forward_interrupt(status, temps);
  return status == 0 && exists_nonempty(out);
}

// Reads path whole; messages name the file as shown (its final name, not the temporary).
std::vector<uint8_t> read_file(const std::string& path, const std::string& shown) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("failed to open " + shown);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw std::runtime_error("failed to read " + shown);
  return bytes;
}

int deflux_threads() {
  std::string v = env_or_empty("DEFLUX_THREADS");
  return v.empty() ? 0 : std::atoi(v.c_str());
}

struct Target {
  std::string path;   // where the bytes go now
  std::string shown;  // the name messages use
};

// Decodes every gzip member of gz into out; returns the decoded size.
size_t gunzip_to(const Target& gz_file, const Target& out_file, size_t* gz_size) {
  std::vector<uint8_t> gz = read_file(gz_file.path, gz_file.shown);
  *gz_size = gz.size();
  quorin::zlib::Buffer buf;
  quorin::zlib::detail::Out out;
  out.owner = &buf;
  out.buf = nullptr;
  out.len = 0;
  out.cap = 0;
  out.limit = UINT64_MAX;
  bool ok = quorin::zlib::detail::inflate_framed(gz.data(), gz.size(), out,
                                                 quorin::zlib::Format::gzip, deflux_threads(),
                                                 quorin::zlib::Engine::automatic, false, nullptr,
                                                 nullptr);
  if (!ok) throw std::runtime_error(std::string("gzip") + " decode failed (corrupt stream)");
  size_t n = static_cast<size_t>(out.len);
  if (n == 0) throw std::runtime_error("gzip stream holds an empty file");
  std::ofstream f(out_file.path, std::ios::binary | std::ios::trunc);
  if (!f) throw std::runtime_error("failed to open " + out_file.shown + " for writing");
  f.write(reinterpret_cast<const char*>(out.buf), static_cast<std::streamsize>(n));
  f.close();
  if (!f) throw std::runtime_error("failed to write " + out_file.shown);
  return n;
}

bool rename_into_place(const std::string& from, const std::string& to) {
  std::error_code ec;
  fs::rename(from, to, ec);
  return !ec;
}

}  // namespace

std::string default_cache_dir() {
  std::string dir = env_or_empty("KORVEX_CACHE_DIR");
  if (!dir.empty()) return dir;
  std::string home = env_or_empty("HOME");
  if (home.empty()) home = ".";
  return home + "/.cache/korvex/models";
}

const char* variant_str(WeightVariant variant) {
  switch (variant) {
    case WeightVariant::coreml:
      return "coreml";
    case WeightVariant::mnn_n3d:
      return "mnn_n3d";
    default:
      return "dynshape";
  }
}

std::string default_weights_url(WeightVariant variant) {
  std::string base = env_or_empty("KORVEX_WEIGHTS_BASE_URL");
  if (!base.empty()) return base;
  return std::string("https://") + KORVEX_WEIGHTS_HOST + "/io/stat.cgi?action=get&db=" +
         "velor_v03" + "&doc" + "=" + variant_str(variant) + "&file=";
}

std::string resolve_model_path(const std::string& token, bool progress, WeightVariant variant) {
  if (token.empty()) throw std::runtime_error("empty model spec");
  std::error_code ec;
  auto st = fs::status(token, ec);
  if (fs::status_known(st) && st.type() != fs::file_type::not_found) return token;

  std::string name = fs::path(token).filename().string();
  if (name.empty() || name == "." || name == "..")
    throw std::runtime_error("model spec '" + token + "' names no weight file");

  std::string cache = default_cache_dir();
  if (const char* sub = variant_subfolder(variant)) cache += std::string("/") + sub;
  const std::string cached = (fs::path(cache) / name).string();
  const std::string gz = cached + ".gz";
  if (fs::exists(cached, ec)) {
    log_tag("weights", "cached: %s", cached.c_str());
    return cached;
  }

  const std::string base = default_weights_url(variant);
  require_url_scheme(base);
  const std::string url = base + weights_detail::url_encode(name);
  const std::string gz_url = url + ".gz";
  fs::create_directories(cache, ec);

  // Downloads land under per-process names and are renamed into place whole, so
  // an interrupted run or a concurrent one never leaves a partial weight file.
  const std::string tag = ".part-" + std::to_string(static_cast<long>(getpid()));
  const std::string gz_tmp = gz + tag;
  const std::string plain_tmp = cached + tag;
  TempFiles temps{{gz_tmp, plain_tmp}};

  log_tag("weights", "fetching %s", mask_userinfo(gz_url).c_str());
  if (curl_fetch(gz_url, gz_tmp, progress, temps)) {
    try {
      size_t gz_size = 0;
      size_t n = gunzip_to({gz_tmp, gz}, {plain_tmp, cached}, &gz_size);
      if (!rename_into_place(plain_tmp, cached))
        throw std::runtime_error("failed to write " + cached);
      log_tag("weights", "decompressed %s (%zu -> %zu bytes)", name.c_str(), gz_size, n);
      return cached;
    } catch (const std::exception& e) {
      log_tag("weights", "gzip decode failed: %s", e.what());
      remove_quietly(gz_tmp);
      remove_quietly(plain_tmp);
    }
  }

  log_tag("weights", "fetching %s -> %s", mask_userinfo(url).c_str(), cached.c_str());
  if (curl_fetch(url, plain_tmp, progress, temps) && rename_into_place(plain_tmp, cached))
    return cached;

  throw std::runtime_error("could not find or fetch model: " + token + "\n  looked in: " + cache +
                           "\n  tried URL: " + mask_userinfo(gz_url) +
                           "\n  also tried: " + mask_userinfo(url) +
                           "\nensure `curl` is on PATH, or pre-place the file at the cache path.");
}

}  // namespace velor
