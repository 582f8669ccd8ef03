// Temporary files: per-process names, a signal-safe registry removed at SIGINT or SIGTERM, stale ones swept.
#include "io/temp_files.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <stdexcept>

namespace velor::io_detail {

namespace {

constexpr size_t kNameMax = 255;
constexpr int kSlots = 4;
constexpr size_t kPathMax = 4096;
constexpr int kFree = 0, kFilling = 1, kArmed = 2;

// The handler reads these; only lock-free atomics and fixed arrays, no allocation.
struct Slot {
  std::atomic<int> state{kFree};
  char path[kPathMax];
};
Slot g_slots[kSlots];
std::atomic<pid_t> g_child{0};

void remove_registered() {
  for (Slot& s : g_slots) {
    if (s.state.load(std::memory_order_acquire) == kArmed) ::unlink(s.path);
  }
}

void stop_child(int sig) {
  const pid_t child = g_child.exchange(0);
  if (child <= 0) return;
  ::kill(child, sig);
  while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
  }
}

void on_signal(int sig) {
  stop_child(sig);
  end_by_signal(sig);
}

void install_handlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    for (int sig : {SIGINT, SIGTERM}) {
      struct sigaction old {};
      if (::sigaction(sig, nullptr, &old) != 0) continue;
      if ((old.sa_flags & SA_SIGINFO) != 0 || old.sa_handler != SIG_DFL) continue;
      struct sigaction sa {};
      sa.sa_handler = on_signal;
      sigfillset(&sa.sa_mask);
      ::sigaction(sig, &sa, nullptr);
    }
  });
}

const std::string& host_tag() {
  static const std::string tag = [] {
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) != 0 || host[0] == '\0') std::strcpy(host, "localhost");
    std::string s;
    for (const char* p = host; *p; ++p) {
      const unsigned char c = static_cast<unsigned char>(*p);
      s += (std::isalnum(c) || c == '.' || c == '-') ? static_cast<char>(c) : '_';
    }
    return s;
  }();
  return tag;
}

// The process id of a part_name of this host, or 0.
pid_t part_owner(const std::string& name) {
  const size_t at = name.rfind(".part-");
  if (at == std::string::npos) return 0;
  const std::string rest = name.substr(at + 6);
  const size_t dash = rest.rfind('-');
  if (dash == std::string::npos || rest.compare(0, dash, host_tag()) != 0 ||
      dash != host_tag().size())
    return 0;
  const std::string digits = rest.substr(dash + 1);
  if (digits.empty() || digits.size() > 9) return 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return 0;
  }
  return static_cast<pid_t>(std::stol(digits));
}

}  // namespace

std::string part_name(const std::string& path) {
  const std::string suffix = ".part-" + host_tag() + "-" + std::to_string(static_cast<long>(::getpid()));
  const size_t slash = path.rfind('/');
  const size_t base_at = slash == std::string::npos ? 0 : slash + 1;
  std::string base = path.substr(base_at);
  if (base.size() + suffix.size() > kNameMax) base.resize(kNameMax - suffix.size());
  return path.substr(0, base_at) + base + suffix;
}

void remove_stale_parts(const std::string& folder) {
  namespace fs = std::filesystem;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const pid_t pid = part_owner(it->path().filename().string());
    if (pid <= 0 || pid == ::getpid()) continue;
    if (::kill(pid, 0) != 0 && errno == ESRCH) {
      std::error_code ignored;
      fs::remove(it->path(), ignored);
    }
  }
}

CleanupPath::CleanupPath(std::string path) : path_(std::move(path)) {
  if (path_.size() >= kPathMax) throw std::runtime_error("path too long for a temporary file: " + path_);
  install_handlers();
  for (int i = 0; i < kSlots; ++i) {
    int expected = kFree;
    if (g_slots[i].state.compare_exchange_strong(expected, kFilling)) {
      std::memcpy(g_slots[i].path, path_.c_str(), path_.size() + 1);
      g_slots[i].state.store(kArmed, std::memory_order_release);
      slot_ = i;
      return;
    }
  }
  throw std::runtime_error("too many temporary files at once: " + path_);
}

CleanupPath::~CleanupPath() { remove(); }

void CleanupPath::keep() {
  if (slot_ < 0) return;
  g_slots[slot_].state.store(kFree, std::memory_order_release);
  slot_ = -1;
}

void CleanupPath::remove() {
  if (slot_ < 0) return;
  ::unlink(path_.c_str());
  keep();
}

void set_cleanup_child(pid_t pid) {
  install_handlers();
  g_child.store(pid);
}

void end_by_signal(int sig) {
  remove_registered();
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(sig);
  ::_exit(128 + sig);
}

}  // namespace velor::io_detail
