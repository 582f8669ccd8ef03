// Whole-file writes: the output is replaced whole, never left half-written by a full disk or a signal.
#include "io/file_bytes.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "io/nifti_io.h"
#include "test_support.hpp"

namespace fs = std::filesystem;

namespace {

using velor::io_detail::write_whole_file;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string listing(const fs::path& dir) {
  std::string s;
  for (const auto& e : fs::directory_iterator(dir)) s += e.path().filename().string() + ";";
  return s;
}

void write_bytes(const fs::path& p, const std::string& text) {
  write_whole_file(p.string(), reinterpret_cast<const uint8_t*>(text.data()), text.size(),
                   "open failed: " + p.string(), "write failed: " + p.string());
}

class WholeFileWrite : public test_support::ScratchDirTest {};

TEST_F(WholeFileWrite, NewReplacedAndLinkedTargets) {
  const mode_t old_umask = ::umask(022);
  write_bytes(dir / "new.bin", "fresh");
  EXPECT_EQ(slurp(dir / "new.bin"), "fresh");
  EXPECT_EQ(fs::status(dir / "new.bin").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);

  // A replaced file keeps its permission bits.
  std::ofstream(dir / "kept.bin") << "old content";
  fs::permissions(dir / "kept.bin", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  write_bytes(dir / "kept.bin", "new");
  EXPECT_EQ(slurp(dir / "kept.bin"), "new");
  EXPECT_EQ(fs::status(dir / "kept.bin").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);

  // Through a link the file it points at is replaced; the link stays a link.
  fs::create_directories(dir / "real");
  std::ofstream(dir / "real" / "target.bin") << "input";
  fs::create_symlink(dir / "real" / "target.bin", dir / "link.bin");
  write_bytes(dir / "link.bin", "through the link");
  EXPECT_TRUE(fs::is_symlink(dir / "link.bin"));
  EXPECT_EQ(slurp(dir / "real" / "target.bin"), "through the link");
  EXPECT_EQ(listing(dir / "real"), "target.bin;");
  ::umask(old_umask);

  // A pipe (like /dev/null or /dev/stdout, a device) is written in place, never replaced.
  ASSERT_EQ(mkfifo((dir / "pipe").c_str(), 0600), 0);
  std::string piped;
  std::thread reader([&] { piped = slurp(dir / "pipe"); });
  write_bytes(dir / "pipe", "into the pipe");
  reader.join();
  EXPECT_EQ(piped, "into the pipe");
  EXPECT_TRUE(fs::is_fifo(dir / "pipe"));

  // A file the user may not write is refused, not replaced (root plays another user).
  std::ofstream(dir / "locked.bin") << "keep";
  fs::permissions(dir / "locked.bin", fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  fs::permissions(dir, fs::perms::all);
  const pid_t child = fork();
  if (child == 0) {
    if (geteuid() == 0 && setuid(65534) != 0) _exit(3);
    try {
      write_bytes(dir / "locked.bin", "new");
      _exit(1);
    } catch (const std::runtime_error& e) {
      _exit(std::string(e.what()) == "open failed: " + (dir / "locked.bin").string() ? 0 : 2);
    }
  }
  int st = 0;
  waitpid(child, &st, 0);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
  EXPECT_EQ(slurp(dir / "locked.bin"), "keep");

  EXPECT_EQ(listing(dir).find(".part-"), std::string::npos) << listing(dir);
  try {
    write_bytes(dir / "absent" / "x.bin", "x");
    ADD_FAILURE() << "expected a failure";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "open failed: " + (dir / "absent" / "x.bin").string());
  }
}

// Runs korvex on a small head in a cube of zeros, so that the output is large
// while the network sees one patch.
class KorvexOutput : public test_support::ScratchDirTest {
 protected:
  void SetUp() override {
    ScratchDirTest::SetUp();
    fs::create_directories(dir / "in");
    fs::create_directories(dir / "out");
    velor::NiftiImage img;
    img.orig_dims = {kSide, kSide, kSide};
    img.vol.nx = img.vol.ny = img.vol.nz = kSide;
    img.affine = {2, 0, 0, 0, 0, 2, 0, 0, 0, 0, 2, 0, 0, 0, 0, 1};
    std::vector<uint8_t> voxels(kSide * kSide * kSide, 0);
    for (int64_t z = 0; z < 16; ++z)
      for (int64_t y = 0; y < 20; ++y)
        for (int64_t x = 0; x < 24; ++x) voxels[((z + 40) * kSide + y + 50) * kSide + x + 60] = 1 + (x + y + z) % 7;
    input_ = (dir / "in" / "head.nii.gz").string();
    velor::save_nifti_labels(input_, img, voxels.data());
  }

  // Starts korvex writing `out`; limit_bytes > 0 caps the size of files it may write.
  pid_t start(const std::string& out, bool tpm, rlim_t limit_bytes = 0) {
    std::vector<std::string> args = {KORVEX_BIN, "-i", input_, "-o", out, "-M", kModel, "-u", "2",
                                     "-P", "16x20x24", "-c", "cpu", "-t", "2", "-q"};
    if (tpm) args.push_back("--tpm");
    const std::string err = (dir / "in" / "stderr.txt").string();
    const std::string cache = "KORVEX_CACHE_DIR=" + (dir / "in").string();
    const pid_t pid = fork();
    if (pid == 0) {
      if (limit_bytes > 0) {
        struct rlimit lim = {limit_bytes, limit_bytes};
        setrlimit(RLIMIT_FSIZE, &lim);
        signal(SIGXFSZ, SIG_IGN);
      }
      putenv(const_cast<char*>(cache.c_str()));
      freopen(err.c_str(), "w", stderr);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    return pid;
  }

  std::string stderr_text() const { return slurp(dir / "in" / "stderr.txt"); }

  static constexpr int64_t kSide = 128;
  const std::string kModel = std::string(KORVEX_SHARED_DIR) + "/fixtures/models/unet_a.mnn";
  std::string input_;
};

int wait_status(pid_t pid) {
  int st = 0;
  waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

TEST_F(KorvexOutput, FullDiskLeavesNoFile) {
  // A 1 MiB file system when the test may mount one, else a 1 MiB file-size limit.
  const fs::path out_dir = dir / "out";
  const bool mounted = ::mount("tmpfs", out_dir.c_str(), "tmpfs", 0, "size=1m") == 0;
  const std::string out = (out_dir / "labels.nii").string();
  const int status = wait_status(start(out, false, mounted ? 0 : 1 << 20));
  EXPECT_EQ(status, 1) << stderr_text();
  EXPECT_NE(stderr_text().find("korvex: fatal: failed to write file: " + out + "\n"), std::string::npos)
      << (mounted ? "tmpfs: " : "file-size limit: ") << stderr_text();
  EXPECT_EQ(listing(out_dir), "");
  if (mounted) ::umount2(out_dir.c_str(), MNT_DETACH);
}

TEST_F(KorvexOutput, SigtermDuringTheWriteLeavesTheOldFile) {
  const fs::path out_dir = dir / "out";
  const fs::path out = out_dir / "tpm.nii";
  std::ofstream(out) << "previous result";
  const int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  ASSERT_GE(watch, 0);
  ASSERT_GE(inotify_add_watch(watch, out_dir.c_str(), IN_CREATE), 0);
  // The write is stopped as soon as its temporary appears; should the whole write
  // have finished before the stop (a very busy host), the run is made again.
  bool stopped_mid_write = false;
  for (int attempt = 0; attempt < 3 && !stopped_mid_write; ++attempt) {
    const pid_t pid = start(out.string(), true);
    const std::string tag = "-" + std::to_string(pid);
    std::string part;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (part.empty() && std::chrono::steady_clock::now() < deadline) {
      pollfd p = {watch, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      alignas(inotify_event) char buf[4096];
      const ssize_t n = read(watch, buf, sizeof buf);
      for (ssize_t i = 0; i < n;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(buf + i);
        const std::string name = ev->len > 0 ? ev->name : "";
        if (name.size() > tag.size() && name.compare(name.size() - tag.size(), tag.size(), tag) == 0) part = name;
        i += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      }
    }
    ASSERT_FALSE(part.empty()) << "korvex never started its write\n" << stderr_text();
    kill(pid, SIGSTOP);
    int st = 0;
    waitpid(pid, &st, WUNTRACED);
    stopped_mid_write = WIFSTOPPED(st) && fs::exists(out_dir / part);
    if (!stopped_mid_write) {
      if (WIFSTOPPED(st)) kill(pid, SIGCONT);
      const int status = WIFSTOPPED(st) ? wait_status(pid) : WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      ASSERT_EQ(status, 0) << stderr_text();
      std::ofstream(out) << "previous result";
      continue;
    }
    EXPECT_TRUE(slurp(out) == "previous result");
    // Sent to the main thread, as the kernel prefers for a process-wide signal when
    // that thread is running; to the stopped process it could go to any thread.
    syscall(SYS_tgkill, pid, pid, SIGTERM);
    kill(pid, SIGCONT);
    EXPECT_EQ(wait_status(pid), 128 + SIGTERM) << stderr_text();
    EXPECT_TRUE(slurp(out) == "previous result");
    EXPECT_EQ(listing(out_dir), "tpm.nii;");
  }
  close(watch);
  EXPECT_TRUE(stopped_mid_write) << "every write finished before it could be stopped";
}

}  // namespace
