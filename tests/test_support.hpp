// Small helpers shared by the tests: temporary folders and files, scoped environment variables,
// captured standard error, file contents and folder listings, the user nobody, an access list,
// runs in a child and this process's cgroup folders.
#pragma once

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace test_support {

// A folder of its own in the temporary folder (TMPDIR when set, else /tmp), named
// <prefix>_XXXXXX ('/' in the prefix becomes '_'), searchable by other users as a folder made
// under umask 022 is, and removed with all it holds when the object goes, also when a test
// fails or throws. Throws std::runtime_error when it cannot be made.
class TempDir {
 public:
  explicit TempDir(std::string prefix) {
    for (char& c : prefix)
      if (c == '/') c = '_';
    std::string name = (std::filesystem::temp_directory_path() / (prefix + "_XXXXXX")).string();
    if (mkdtemp(name.data()) == nullptr)
      throw std::runtime_error("cannot make a temporary folder " + name + ": " + std::strerror(errno));
    path_ = name;
    std::filesystem::permissions(path_, std::filesystem::perms(0755));
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
    if (!ec) return;
    // A test may have taken the owner's bits off a folder inside: give them back, then again.
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_directory(ec) && !it->is_symlink(ec))
        std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ec);
    }
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// A file of its own in the temporary folder (TMPDIR when set, else /tmp), open for reading
// and writing and already unlinked, so that nothing of it is left; -1 when it cannot be made.
inline int unlinked_temp_file() {
  std::string name = (std::filesystem::temp_directory_path() / "korvex_test_XXXXXX").string();
  const int fd = mkstemp(name.data());
  if (fd >= 0) unlink(name.c_str());
  return fd;
}

// Sets an environment variable for one scope (nullptr unsets it), then restores it.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    const char* old = std::getenv(name);
    had_ = old != nullptr;
    if (had_) old_ = old;
    if (value)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
  ~ScopedEnv() {
    if (had_)
      setenv(name_.c_str(), old_.c_str(), 1);
    else
      unsetenv(name_.c_str());
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_, old_;
  bool had_ = false;
};

// Runs fn with standard error sent to a temporary file and returns what it wrote.
template <class Fn>
std::string capture_stderr(Fn fn) {
  std::fflush(stderr);
  FILE* tmp = fdopen(unlinked_temp_file(), "w+");
  if (tmp == nullptr) throw std::runtime_error(std::string("cannot capture standard error: ") + std::strerror(errno));
  int saved = dup(fileno(stderr));
  dup2(fileno(tmp), fileno(stderr));
  fn();
  std::fflush(stderr);
  dup2(saved, fileno(stderr));
  close(saved);
  std::rewind(tmp);
  std::string out;
  char buf[512];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, tmp)) > 0) out.append(buf, n);
  std::fclose(tmp);
  return out;
}

// The whole content of a file ("" when it cannot be read).
inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Bytes as a failed comparison shows them: their count, a hash of them all and their first
// 48 bytes with anything but printable ASCII escaped, so that unequal bytes show unequal
// in a line or two whatever their size.
inline std::string bytes_summary(const std::string& bytes) {
  uint64_t hash = 14695981039346656037ull;  // FNV-1a
  for (const char c : bytes) hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ull;
  char head[24];
  std::snprintf(head, sizeof head, "%016llx", static_cast<unsigned long long>(hash));
  std::string text = std::to_string(bytes.size()) + " bytes (FNV-1a " + head + ") beginning \"";
  for (size_t i = 0; i < bytes.size() && i < 48; ++i) {
    const unsigned char c = static_cast<unsigned char>(bytes[i]);
    if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
      text += static_cast<char>(c);
    } else {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\x%02x", c);
      text += esc;
    }
  }
  return text + (bytes.size() > 48 ? "\"..." : "\"");
}

// The names in a folder, sorted, each followed by ";".
inline std::string listing(const std::filesystem::path& dir) {
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.insert(e.path().filename().string());
  std::string s;
  for (const auto& n : names) s += n + ";";
  return s;
}

// The user and group nobody.
constexpr uid_t kNobody = 65534;

// Makes the calling process the user nobody, with no supplementary groups (as setpriv
// --reuid=nobody --regid=nogroup --clear-groups would); false when it cannot.
inline bool become_nobody() { return setgroups(0, nullptr) == 0 && setgid(kNobody) == 0 && setuid(kNobody) == 0; }

// Why the user nobody cannot search the folder `dir` ("" when it can): a folder above it may
// shut other users out, as a TMPDIR made by mktemp -d does. Asks a child that becomes nobody,
// so it tells only as root.
inline std::string nobody_shut_out(const std::filesystem::path& dir) {
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) _exit(become_nobody() && ::access(dir.c_str(), X_OK) == 0 ? 0 : 1);
  int status = 0;
  if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0) return "";
  return "the user nobody cannot reach " + dir.string() + " (a folder above it, TMPDIR say, shuts other users out)";
}

// Runs body in a child as the user nobody; true when it returned true.
template <class Body>
bool as_nobody(Body body) {
  std::fflush(nullptr);
  const pid_t child = fork();
  if (child == 0) {
    if (!become_nobody()) _exit(3);
    _exit(body() ? 0 : 1);
  }
  int st = 0;
  waitpid(child, &st, 0);
  return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

// A POSIX access list in its extended-attribute form ("system.posix_acl_access"):
// user::<owner>, user:<uid>:r--, group::r-x, mask::r-x, other::---.
struct AccessList {
  uint32_t version;
  struct {
    uint16_t tag, perm;
    uint32_t id;
  } e[5];
};
inline AccessList reading_acl(uint32_t uid, uint16_t owner) {
  const uint32_t none = 0xFFFFFFFFu;
  return {2, {{1, owner, none}, {2, 4, uid}, {4, 5, none}, {16, 5, none}, {32, 0, none}}};
}

// What run_in_child saw: fn's result (or "exception: " and its message) and how far the
// child's resident memory rose above its size when fn began, in KiB (-1: the child died).
struct ChildRun {
  std::string result;
  long peak_growth_kb = -1;
};

// A field of /proc/self/status in kB ("VmRSS", "VmHWM"), or -1.
inline long status_kb(const std::string& field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.compare(0, field.size() + 1, field + ":") == 0) return std::atol(line.c_str() + field.size() + 1);
  }
  return -1;
}

// Runs fn in a forked child, with its peak resident size reset when fn begins, so that
// what the test process holds does not count.
inline ChildRun run_in_child(const std::function<std::string()>& fn) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    std::ofstream("/proc/self/clear_refs") << "5";
    const long before = status_kb("VmRSS");
    std::string result;
    try {
      result = fn();
    } catch (const std::exception& e) {
      result = std::string("exception: ") + e.what();
    }
    const std::string msg = std::to_string(status_kb("VmHWM") - before) + "\n" + result;
    for (size_t at = 0; at < msg.size();) {
      const ssize_t w = ::write(fds[1], msg.data() + at, msg.size() - at);
      if (w <= 0) break;
      at += static_cast<size_t>(w);
    }
    _exit(0);
  }
  close(fds[1]);
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return {};
  const size_t eol = got.find('\n');
  if (eol == std::string::npos) return {};
  return {got.substr(eol + 1), std::atol(got.c_str())};
}

// This process's cgroup folder in the cgroup2 hierarchy (v2) or in the hierarchy of the v1
// controller; empty when there is none.
inline std::string own_cgroup_dir(bool v2, const std::string& controller = "") {
  const auto has = [&](const std::string& list) {
    return ("," + list + ",").find("," + controller + ",") != std::string::npos;
  };
  std::string path;
  std::ifstream cgroups("/proc/self/cgroup");
  for (std::string line; std::getline(cgroups, line);) {
    const size_t a = line.find(':'), b = line.find(':', a + 1);
    if (b == std::string::npos) continue;
    if (v2 ? line.compare(0, 3, "0::") == 0 : has(line.substr(a + 1, b - a - 1))) path = line.substr(b + 1);
  }
  std::ifstream mounts("/proc/self/mountinfo");
  for (std::string line; !path.empty() && std::getline(mounts, line);) {
    std::istringstream in(line);
    const std::vector<std::string> f{std::istream_iterator<std::string>(in), {}};
    const auto dash = std::find(f.begin(), f.end(), "-");
    if (f.size() < 5 || f.end() - dash < 4) continue;
    if (v2 ? dash[1] != "cgroup2" : dash[1] != "cgroup" || !has(dash[3])) continue;
    if (path.compare(0, f[3].size(), f[3]) != 0) continue;
    return f[4] + (f[3] == "/" ? path : path.substr(f[3].size()));
  }
  return "";
}

// A shell that runs the rest of its arguments after `step` ("$$" is the process that
// goes on to run the program).
inline std::vector<std::string> after(const std::string& step) {
  return {"/bin/sh", "-c", step + " && exec \"$0\" \"$@\""};
}

// A test with its own scratch folder (a TempDir named for the test), removed after the test.
class ScratchDirTest : public ::testing::Test {
 protected:
  std::filesystem::path dir;
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    scratch_ = std::make_unique<TempDir>(std::string(info->test_suite_name()) + "_" + info->name());
    dir = scratch_->path();
  }
  void TearDown() override { scratch_.reset(); }
  // Writes bytes to a file of the scratch folder and returns its path.
  std::string write(const std::string& name, const std::vector<uint8_t>& bytes) {
    const std::string p = (dir / name).string();
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return p;
  }

 private:
  std::unique_ptr<TempDir> scratch_;
};

}  // namespace test_support
