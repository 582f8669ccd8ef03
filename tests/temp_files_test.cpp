// Temporary files: per-process part names, stale parts swept, registered paths removed at exit and at SIGTERM.
#include "io/temp_files.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "test_support.hpp"

namespace fs = std::filesystem;

namespace {

using velor::io_detail::CleanupPath;
using velor::io_detail::part_name;
using velor::io_detail::remove_stale_parts;

class TempFiles : public test_support::ScratchDirTest {
 protected:
  std::string touch(const std::string& name) {
    const std::string p = (dir / name).string();
    std::ofstream(p) << "x";
    return p;
  }
};

TEST_F(TempFiles, StalePartsOfDeadProcessesAreSwept) {
  // A child's pid is free once it has been reaped.
  const pid_t dead = fork();
  if (dead == 0) _exit(0);
  waitpid(dead, nullptr, 0);
  const std::string mine = part_name((dir / "w.mnn").string());
  const std::string host_and_pid = mine.substr(mine.rfind(".part-") + 6);
  const std::string host = host_and_pid.substr(0, host_and_pid.rfind('-'));
  const std::vector<std::string> names = {
      "w.mnn.part-" + host + "-" + std::to_string(dead),          // dead here: swept
      "w.mnn.part-" + host + "-" + std::to_string(getppid()),     // alive: kept
      "w.mnn.part-other-host-" + std::to_string(dead),            // another host's: kept
      "w.mnn"};
  for (const auto& n : names) std::ofstream(dir / n) << "x";
  remove_stale_parts(dir.string());
  for (size_t i = 0; i < names.size(); ++i) EXPECT_EQ(fs::exists(dir / names[i]), i != 0) << names[i];
  // Names stay within the 255 bytes of a file name.
  EXPECT_LE(fs::path(part_name((dir / std::string(255, 'n')).string())).filename().string().size(),
            255u);
}

TEST_F(TempFiles, RegisteredPathsGoAtScopeEndUnlessKept) {
  const std::string gone = touch("gone"), kept = touch("kept"), early = touch("early");
  {
    CleanupPath a(gone), b(kept), c(early);
    b.keep();
    c.remove();
    EXPECT_FALSE(fs::exists(early));
    EXPECT_EQ(c.path(), early);
  }
  EXPECT_FALSE(fs::exists(gone));
  EXPECT_TRUE(fs::exists(kept));

  // Four at once; a fifth is refused, and a freed place is taken again.
  std::vector<std::unique_ptr<CleanupPath>> held;
  for (int i = 0; i < 4; ++i) held.push_back(std::make_unique<CleanupPath>(touch("p" + std::to_string(i))));
  EXPECT_THROW(CleanupPath(touch("fifth")), std::runtime_error);
  held.back()->keep();
  EXPECT_NO_THROW(CleanupPath(touch("again")));
  EXPECT_THROW(CleanupPath(std::string(5000, 'n')), std::runtime_error);
}

TEST_F(TempFiles, SigtermRemovesRegisteredPathsAndEndsBySignal) {
  const std::string registered = touch("registered"), kept = touch("kept");
  const pid_t child = fork();
  if (child == 0) {
    CleanupPath a(registered), b(kept);
    b.keep();
    raise(SIGTERM);
    _exit(0);
  }
  int st = 0;
  waitpid(child, &st, 0);
  EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGTERM) << st;
  EXPECT_FALSE(fs::exists(registered));
  EXPECT_TRUE(fs::exists(kept));
}

}  // namespace
