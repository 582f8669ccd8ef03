// Model-weight store: finds a weight file on disk or in the cache, else downloads it with curl.
#include "app/weights.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <vector>

#include <MNN/ModelCheck.hpp>

#include "app/velor_log.h"
#include "io/file_bytes.h"
#include "io/output_target.h"
#include "io/signal_cleanup.h"
#include "io/temp_files.h"
#include "quorin/deflux.hpp"

#ifndef KORVEX_WEIGHTS_HOST
#error "KORVEX_WEIGHTS_HOST (the default download host) comes from the build"
#endif

namespace fs = std::filesystem;

namespace velor {
namespace {

std::string env_or_empty(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

}  // namespace

namespace weights_detail {

std::string curl_config_line(const std::string& url) {
  std::string line = "url = \"";
  for (char c : url) {
    switch (c) {
      case '\\': line += "\\\\"; break;
      case '"': line += "\\\""; break;
      case '\n': line += "\\n"; break;
      case '\r': line += "\\r"; break;
      default: line += c;
    }
  }
  return line + "\"\n";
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
  size_t at = url.rfind('@');
  if (at == std::string::npos || at < auth) return url;
  return url.substr(0, auth) + "***" + url.substr(at);
}

uint64_t max_model_bytes() {
  const std::string v = env_or_empty("KORVEX_MAX_MODEL_BYTES");
  if (v.empty()) return kDefaultMaxModelBytes;
  const bool digits = v.find_first_not_of("0123456789") == std::string::npos;
  errno = 0;
  const unsigned long long n = digits ? std::strtoull(v.c_str(), nullptr, 10) : 0;
  if (n == 0 || errno == ERANGE)
    throw std::runtime_error("KORVEX_MAX_MODEL_BYTES must be a positive whole number of bytes (got '" + v +
                             "')");
  return n;
}

}  // namespace weights_detail

namespace {

using weights_detail::mask_userinfo;

// curl's limits: a connection within 30 s, then no 60 s in a row below 1 KiB/s.
constexpr const char* kConnectLimit = "30";
constexpr const char* kStallBytes = "1024";
constexpr const char* kStallSeconds = "60";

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

// A prefix that is not a web or file address is refused before curl sees it.
void require_url_scheme(const std::string& base) {
  if (starts_with_ci(base, "https://") || starts_with_ci(base, "http://") ||
      starts_with_ci(base, "file://"))
    return;
  throw std::runtime_error(
      "KORVEX_WEIGHTS_BASE_URL must begin with https://, http:// or file://; refusing to pass it "
      "to curl");
}

// The child between fork and exec: standard input becomes the config pipe and
// standard output the temporary, the signals korvex handles get their default
// action back, and curl is tied to korvex's life and to the size ceiling. Only
// async-signal-safe calls.
[[noreturn]] void exec_curl(int config_fd, int out_fd, pid_t parent, uint64_t max_bytes, const sigset_t& mask,
                            char* const* argv) {
  // Above the standard descriptors first, so that neither dup2 overwrites the other's source.
  const int config = ::fcntl(config_fd, F_DUPFD_CLOEXEC, 3);
  const int out = ::fcntl(out_fd, F_DUPFD_CLOEXEC, 3);
  if (config < 0 || out < 0 || ::dup2(config, 0) < 0 || ::dup2(out, 1) < 0) ::_exit(127);
  for (int sig : io::kCleanupSignals) {
    struct sigaction sa {};
    if (::sigaction(sig, nullptr, &sa) == 0 && sa.sa_handler != SIG_IGN) {
      sa = {};
      sa.sa_handler = SIG_DFL;
      ::sigaction(sig, &sa, nullptr);
    }
  }
  // curl ends with korvex, even when korvex is killed outright.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) ::_exit(127);
  // A hard ceiling on what curl writes, also for transfers of unannounced size.
  struct rlimit lim {};
  if (::getrlimit(RLIMIT_FSIZE, &lim) == 0) {
    if (lim.rlim_max == RLIM_INFINITY || lim.rlim_max > max_bytes) lim.rlim_cur = max_bytes;
    ::setrlimit(RLIMIT_FSIZE, &lim);
  }
  ::signal(SIGXFSZ, SIG_IGN);
  ::pthread_sigmask(SIG_SETMASK, &mask, nullptr);
  ::execvp(argv[0], argv);
  ::_exit(127);
}

// Waits for the child; it stays the signal forwarding target until it has ended.
int wait_child(pid_t pid) {
  siginfo_t info {};
  while (::waitid(P_PID, pid, &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  io::set_cleanup_child(0);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}

// Runs curl without a shell. The URL goes to curl's standard input as a config
// line, so it is in no process's arguments; the download goes to its standard
// output, the descriptor `out_fd` (curl opens no path). Returns the wait status,
// or -1 when curl could not be started.
int run_curl(const std::string& url, int out_fd, bool progress, uint64_t max_bytes) {
  const std::string max = std::to_string(max_bytes);
  // A server that takes no connection, or sends nothing, does not hold the run for ever.
  std::vector<std::string> args = {"curl", "-fL", progress ? "-#" : "-s", "--max-filesize", max,
                                   "--connect-timeout", kConnectLimit, "--speed-limit", kStallBytes,
                                   "--speed-time", kStallSeconds, "--config", "-"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
  // The config is written whole before curl starts (a pipe holds 64 KiB), so the
  // write never waits for curl nor meets a reader that is gone.
  const std::string config = weights_detail::curl_config_line(url);
  ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
  const bool sent = ::write(fds[1], config.data(), config.size()) == static_cast<ssize_t>(config.size());
  ::close(fds[1]);
  if (!sent) {
    ::close(fds[0]);
    return -1;
  }
  // The handled signals wait until the child is registered for forwarding.
  sigset_t block, old;
  sigemptyset(&block);
  for (int sig : io::kCleanupSignals) sigaddset(&block, sig);
  ::pthread_sigmask(SIG_BLOCK, &block, &old);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) exec_curl(fds[0], out_fd, parent, max_bytes, old, argv.data());
  if (pid > 0) io::set_cleanup_child(pid);
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::close(fds[0]);
  return pid < 0 ? -1 : wait_child(pid);
}

// What a failed lookup advises, one flag per kind of cause; the closing line lists
// the advice of every cause met, in this order.
enum Advice : unsigned {
  kCheckPath = 1,       // the token named a path with no file
  kInstallCurl = 2,     // curl could not be run at all
  kCheckServer = 4,     // the network or the server failed, or it sent no model
  kRaiseCeiling = 8,    // a download was larger than the ceiling
  kWritableCache = 16,  // the cache took no file
};

std::string advice_line(unsigned advice) {
  static const struct {
    unsigned flag;
    const char* text;
  } kAdvice[] = {{kCheckPath, "check the model path"},
                 {kInstallCurl, "ensure `curl` is on PATH"},
                 {kCheckServer, "check the network and KORVEX_WEIGHTS_BASE_URL"},
                 {kRaiseCeiling, "raise KORVEX_MAX_MODEL_BYTES if the model is that large"},
                 {kWritableCache, "point KORVEX_CACHE_DIR at a writable folder with room for the model"}};
  std::string line;
  for (const auto& a : kAdvice)
    if (advice & a.flag) line += std::string(a.text) + ", ";
  return line + "or pre-place the file at the cache path.";
}

// What curl's exit status means, for the statuses a download meets; nullptr for the others.
const char* curl_meaning(int code) {
  switch (code) {
    case 5: return "could not resolve the proxy";
    case 6: return "could not resolve host";
    case 7: return "could not connect: connection refused, or host unreachable";
    case 18: return "the transfer ended before the whole file came";
    case 22: return "the server answered with an HTTP error status";
    case 35: return "the TLS handshake failed";
    case 37: return "could not read the file";
    case 47: return "too many redirects";
    case 52: return "the server sent nothing";
    case 56: return "the connection broke while receiving";
    case 60: return "the server's certificate could not be verified";
  }
  return nullptr;
}

struct Failure {
  unsigned advice;
  std::string why;
};

Failure too_large(uint64_t max_bytes) {
  return {kRaiseCeiling, "larger than KORVEX_MAX_MODEL_BYTES (" + std::to_string(max_bytes) + " bytes)"};
}

// Why curl could not write into `out` (its exit status 23): the size ceiling, whose file
// size limit stopped it there, a full file system, or a cause curl does not tell.
Failure write_failure(const io::TempFile& out, const std::string& folder, uint64_t max_bytes) {
  struct stat st {};
  if (::fstat(out.fd(), &st) == 0 && static_cast<uint64_t>(st.st_size) >= max_bytes) return too_large(max_bytes);
  struct statvfs fs {};
  if (::fstatvfs(out.fd(), &fs) == 0 && fs.f_bavail == 0)
    return {kWritableCache, "cannot write into " + folder + ": " + std::strerror(ENOSPC)};
  return {kWritableCache, "curl could not write into " + folder + " (curl exit status 23)"};
}

// Why a curl run into `out` failed; `status` is its wait status, -1 when it could not be started.
Failure curl_failure(int status, const io::TempFile& out, const std::string& folder, uint64_t max_bytes) {
  if (status == -1) return {kInstallCurl, "curl could not be started"};
  if (WIFSIGNALED(status)) return {0, std::string("curl ended by signal ") + ::strsignal(WTERMSIG(status))};
  const int code = WEXITSTATUS(status);
  switch (code) {
    case 0: return {kCheckServer, "the server sent an empty file"};
    case 23: return write_failure(out, folder, max_bytes);
    // curl's status for --max-filesize, the size the server announced.
    case 63: return too_large(max_bytes);
    // The child's status when curl could not be run.
    case 127: return {kInstallCurl, "curl could not be run (not found on PATH, or not executable)"};
  }
  const char* meaning = curl_meaning(code);
  return {kCheckServer, std::string(meaning ? meaning : "curl failed") + " (curl exit status " +
                            std::to_string(code) + ")"};
}

// A good download that could not be written into the cache.
struct StoreFailed : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Writes what the decoder hands on into the temporary open at `fd`, for the cache file `shown`.
class TempSink final : public deflux::Sink {
 public:
  TempSink(int fd, const std::string& shown) : fd_(fd), shown_(shown) {}
  void take(const uint8_t* p, uint64_t n) override {
    while (n > 0) {
      const ssize_t w = ::write(fd_, p, n);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) throw StoreFailed("failed to write " + shown_ + ": " + std::strerror(w < 0 ? errno : ENOSPC));
      p += w;
      n -= static_cast<uint64_t>(w);
    }
  }

 private:
  int fd_;
  const std::string& shown_;
};

// Decodes every gzip member of the file open at `gz_fd` (named `gz_shown` in messages),
// at most max_bytes of output, into the temporary open at `out_fd` for the cache file
// `target` as it is decoded. A write failure throws StoreFailed.
void gunzip(int gz_fd, const std::string& gz_shown, int out_fd, const std::string& target, uint64_t max_bytes,
            size_t* gz_size) {
  const std::vector<uint8_t> gz = io::read_whole_fd(gz_fd, "failed to read " + gz_shown);
  *gz_size = gz.size();
  TempSink sink(out_fd, target);
  if (deflux::detail::inflate_to(gz.data(), gz.size(), sink, max_bytes, quorin::zlib::Format::gzip, "gzip") == 0)
    throw std::runtime_error("gzip stream holds an empty file");
}

struct Download {
  std::string name;     // file name in the cache
  std::string cached;   // its cache path
  std::string folder;   // the cache folder
  bool progress;
  uint64_t max_bytes;
  std::vector<std::string> failures;  // the cause of each failed step, in order
  unsigned advice = 0;                // the Advice flags of those causes
  bool timed_out = false;             // the server took no connection or sent nothing in time
  bool store_failed = false;          // a good download could not be written into the cache

  // Logs the cause of a failed step and keeps it, with its advice, for the final error.
  void fail(unsigned why_advice, const std::string& why) {
    log_tag("weights", "%s", why.c_str());
    failures.push_back(why);
    advice |= why_advice;
  }
  // A download that is discarded for what the server sent.
  void discard(const std::string& why) { fail(kCheckServer, why); }
  // Runs curl for url into the temporary: true when it succeeded and wrote something,
  // else the cause is kept.
  bool fetch(const std::string& url, const io::TempFile& out) {
    const std::string shown = mask_userinfo(url);
    if (!out.ok()) {
      fail(kWritableCache, shown + ": cannot create a file in " + folder + ": " + std::strerror(out.error()));
      return false;
    }
    const int status = run_curl(url, out.fd(), progress, max_bytes);
    // A curl that died of Ctrl-C or Ctrl-\ ends korvex by the same signal, after clean-up.
    if (status != -1 && WIFSIGNALED(status) && (WTERMSIG(status) == SIGINT || WTERMSIG(status) == SIGQUIT))
      io::end_by_signal(WTERMSIG(status));
    struct stat st {};
    if (status == 0 && ::fstat(out.fd(), &st) == 0 && st.st_size > 0) return true;
    // curl's status for either limit of run_curl.
    constexpr int kCurlTimedOut = 28;
    if (status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == kCurlTimedOut) {
      timed_out = true;
      fail(kCheckServer, shown + " timed out: no connection within " + kConnectLimit + " s, or less than " +
                             kStallBytes + " bytes/s for " + kStallSeconds + " s");
      return false;
    }
    const Failure f = curl_failure(status, out, folder, max_bytes);
    fail(f.advice, shown + ": " + f.why);
    return false;
  }
};

// True when the bytes are a model the inference library can load.
bool is_model(const uint8_t* data, size_t size, Download& d) {
  std::string why;
  if (MNN::verifyModel(data, size, &why)) return true;
  d.discard("downloaded " + d.name + " is not a model: " + why);
  return false;
}

// Keeps the cause of a failure to write a good download into the cache, after which the
// plain file, which could not be stored either, is not fetched; false.
bool store_failure(Download& d, const std::string& why) {
  d.fail(kWritableCache, why);
  d.store_failed = true;
  return false;
}

// The compressed download, unpacked into the cache's temporary as it is decoded, checked
// and renamed into the cache; false when it failed.
bool fetch_gzip(Download& d, const std::string& gz_url) {
  const std::string gz = d.cached + ".gz";
  io::TempFile gz_tmp(gz);
  if (!d.fetch(gz_url, gz_tmp)) return false;
  io::TempFile tmp(d.cached);
  if (!tmp.ok()) return store_failure(d, "cannot create a file in " + d.folder + ": " + std::strerror(tmp.error()));
  size_t gz_size = 0;
  try {
    gunzip(gz_tmp.fd(), gz, tmp.fd(), d.cached, d.max_bytes, &gz_size);
  } catch (const StoreFailed& e) {
    return store_failure(d, e.what());
  } catch (const std::exception& e) {
    d.discard(e.what());
    return false;
  }
  gz_tmp.remove();
  try {
    // Not larger than max_bytes: the decoder wrote no more.
    const std::vector<uint8_t> model = io::read_whole_fd(tmp.fd(), "failed to read " + tmp.path());
    if (!is_model(model.data(), model.size(), d)) return false;
    io::commit_whole_file(tmp, d.cached, model.data(), model.size(),
                                 "failed to open " + d.cached + " for writing", "failed to write " + d.cached,
                                 io::Links::replace);
    log_tag("weights", "decompressed %s (%zu -> %zu bytes)", d.name.c_str(), gz_size, model.size());
    return true;
  } catch (const std::exception& e) {
    return store_failure(d, e.what());
  }
}

// The plain download, checked and renamed into the cache; false when it failed.
bool fetch_plain(Download& d, const std::string& url) {
  io::TempFile tmp(d.cached);
  if (!d.fetch(url, tmp)) return false;
  std::vector<uint8_t> bytes;
  try {
    // Not larger than max_bytes: curl could write no more.
    bytes = io::read_whole_fd(tmp.fd(), "failed to read " + d.cached);
  } catch (const std::exception& e) {
    d.fail(0, e.what());
    return false;
  }
  if (!is_model(bytes.data(), bytes.size(), d)) return false;
  try {
    io::commit_whole_file(tmp, d.cached, bytes.data(), bytes.size(),
                                 "failed to open " + d.cached + " for writing", "failed to write " + d.cached,
                                 io::Links::replace);
  } catch (const std::exception& e) {
    d.fail(kWritableCache, e.what());
    return false;
  }
  return true;
}

// The line of the final error for a token written as a path (it holds a '/'; a bare
// file name is only a name to look up in the cache) with nothing there; "" for others.
std::string missing_path(const std::string& token, const fs::file_status& st, const std::error_code& ec) {
  if (token.find('/') == std::string::npos) return "";
  if (st.type() != fs::file_type::not_found) return "cannot reach " + token + ": " + ec.message();
  std::error_code link_ec;
  if (fs::is_symlink(fs::symlink_status(token, link_ec))) return "no file at " + token + " (a dangling link)";
  return "no file at " + token;
}

// Says that the model path `token` (of status `st`), with nothing there, gave way to the
// file of its name in the cache, `used`; a bare file name is only a name to look up.
void warn_fallback(const std::string& token, const fs::file_status& st, const std::string& used, bool downloaded) {
  if (token.find('/') == std::string::npos) return;
  log_warn("model path %s %s; using %s%s instead", token.c_str(),
           st.type() == fs::file_type::not_found ? "does not exist" : "cannot be reached", used.c_str(),
           downloaded ? ", downloaded into the cache," : " from the cache");
}

// True, after the "cached" line, when the weight file `name` is at `cached` in the cache
// folder `cache`. Nothing is looked up, swept, created or written through a link another
// user planted on the way, nor is an entry taken through such a link (the engine reads it
// under the same rule): that ends the lookup with an error naming the link.
bool in_cache(const std::string& cache, const std::string& name, const std::string& cached) {
  const auto refused = [&cache](const std::string& why) {
    return std::runtime_error("cannot use the weight cache " + cache + ": " + why);
  };
  if (const io::OutputTarget at = io::find_target(cached, false); at.refused) throw refused(at.problem);
  // Downloads land in locked temporaries and are renamed into place whole; those
  // of processes that were killed outright are swept here.
  io::sweep_parts(cache, name);
  io::sweep_parts(cache, name + ".gz");
  std::string refusal;
  const int entry = io::open_under_link_rule(cached, O_PATH, &refusal);
  if (!refusal.empty()) throw refused(refusal);
  if (entry < 0) return false;
  ::close(entry);
  log_tag("weights", "cached: %s", cached.c_str());
  return true;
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
  const std::string missing = missing_path(token, st, ec);

  std::string name = fs::path(token).filename().string();
  if (name.empty() || name == "." || name == "..")
    throw std::runtime_error("model spec '" + token + "' names no weight file");

  std::string cache = default_cache_dir();
  if (const char* sub = variant_subfolder(variant)) cache += std::string("/") + sub;
  const std::string cached = (fs::path(cache) / name).string();
  if (in_cache(cache, name, cached)) {
    warn_fallback(token, st, cached, false);
    return cached;
  }

  const std::string base = default_weights_url(variant);
  require_url_scheme(base);
  const std::string url = base + weights_detail::url_encode(name);
  const std::string gz_url = url + ".gz";
  Download d{name, cached, cache, progress, weights_detail::max_model_bytes(), {}};
  if (!missing.empty()) d.advice |= kCheckPath;
  fs::create_directories(cache, ec);
  if (ec) d.fail(kWritableCache, "cannot create the cache folder " + cache + ": " + ec.message());

  log_tag("weights", "fetching %s", mask_userinfo(gz_url).c_str());
  if (fetch_gzip(d, gz_url)) {
    warn_fallback(token, st, cached, true);
    return cached;
  }
  // A server that did not answer in time for the compressed file is not asked again, nor
  // is the plain file fetched when a good compressed one could not be stored.
  const bool plain_tried = !d.timed_out && !d.store_failed;
  if (plain_tried) {
    // The plain download has the server's last word: a compressed file that it lacks
    // or spoils is no cause of its own.
    d.advice &= ~kCheckServer;
    log_tag("weights", "fetching %s -> %s", mask_userinfo(url).c_str(), cached.c_str());
    if (fetch_plain(d, url)) {
      warn_fallback(token, st, cached, true);
      return cached;
    }
  }

  // The lines follow the lookup: the path, the cache, the downloads and what each met.
  std::string msg = "could not find or fetch model: " + token;
  if (!missing.empty()) msg += "\n  " + missing;
  msg += "\n  looked in: " + cache + "\n  tried URL: " + mask_userinfo(gz_url);
  if (plain_tried) msg += "\n  also tried: " + mask_userinfo(url);
  for (const std::string& why : d.failures) msg += "\n  " + why;
  throw std::runtime_error(msg + "\n" + advice_line(d.advice));
}

}  // namespace velor
