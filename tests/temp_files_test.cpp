// Temporary files: exclusive locked creation that never follows a link, the lock-based sweep, and removal at every signal that ends korvex.
#include "io/temp_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "io/signal_cleanup.h"
#include "test_support.hpp"

namespace fs = std::filesystem;
using velor::io::part_name;
using velor::io::sweep_parts;
using velor::io::TempFile;

namespace {

using test_support::listing;
using test_support::slurp;
// True when another open file description can take the file's lock (no one holds it).
bool lock_is_free(const fs::path& p) {
  const int fd = open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool free = flock(fd, LOCK_EX | LOCK_NB) == 0;
  close(fd);
  return free;
}

class TempFiles : public test_support::ScratchDirTest {};

TEST_F(TempFiles, ExclusiveLockedOwnerOnlyAndNeverThroughALink) {
  const fs::path target = dir / "out.nii";
  const std::string first = part_name(target.string());
  // A link planted at the first name points at a victim outside; it is passed over, never opened.
  std::ofstream(dir / "victim") << "victim";
  fs::create_symlink(dir / "victim", first);
  {
    TempFile tmp(target.string());
    ASSERT_TRUE(tmp.ok()) << strerror(tmp.error());
    EXPECT_EQ(tmp.path(), first + "-1");
    struct stat st {};
    ASSERT_EQ(lstat(tmp.path().c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_FALSE(lock_is_free(tmp.path())) << "the temporary is not locked";
    ASSERT_EQ(::write(tmp.fd(), "new", 3), 3);
    ASSERT_TRUE(tmp.commit(target.string()));
  }
  EXPECT_EQ(slurp(target), "new");
  EXPECT_EQ(slurp(dir / "victim"), "victim");
  EXPECT_TRUE(fs::is_symlink(first));
  {
    TempFile gone(target.string());
    ASSERT_TRUE(gone.ok());
  }
  EXPECT_EQ(listing(dir), "out.nii;" + fs::path(first).filename().string() + ";victim;");
  // Names stay within the 255 bytes of a file name, and one target's names share their start.
  const std::string long_name = (dir / std::string(255, 'n')).string();
  EXPECT_LE(fs::path(part_name(long_name)).filename().string().size(), 255u);
  TempFile absent((dir / "no" / "such").string());
  EXPECT_FALSE(absent.ok());
  EXPECT_EQ(absent.error(), ENOENT);
}

// A sweep for one file takes only names of korvex's own form for it, and of those only
// the ones whose lock is free; links and folders are never followed nor removed.
TEST_F(TempFiles, SweepTakesOnlyUnlockedTemporariesOfItsOwnForm) {
  const std::string host = fs::path(part_name("x")).filename().string().substr(7);  // "<host>-<pid>"
  const std::string mine = host.substr(0, host.rfind('-'));
  // A held lock: what a live process's temporary has, from any PID namespace or host.
  const fs::path live = dir / "labels.nii.gz.part-otherhost-1";
  std::ofstream(live) << "live";
  const int held = open(live.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_EQ(flock(held, LOCK_EX), 0);
  std::ofstream(dir / "victim") << "victim";
  fs::create_symlink(dir / "victim", dir / "labels.nii.gz.part-h-5");
  fs::create_directory(dir / "labels.nii.gz.part-h-6");
  const std::string cut(255 - 6 - 64 - 1 - 10 - 4, 'n');  // a name too long for a suffix, as part_name cuts it
  const struct {
    std::string name;
    bool swept;
  } cases[] = {
      {"labels.nii.gz.part-" + mine + "-12", true},
      {"labels.nii.gz.part-otherhost-2", true},
      {"labels.nii.gz.part-h-3-1", true},     // a second try's name
      {"labels.nii.gz.part-my-host.lan-7", true},
      {cut + ".part-h-8", true},             // the cut name of the long file below
      {"thesis.part-1.tex", false},
      {"labels.nii.gz.part-final-v2", false},
      {"labels.nii.gz.part-" + mine + "-12x", false},
      {"labels.nii.gz.part-h-012", false},
      {"labels.nii.gz.part--9", false},
      {"labels.nii.gz.part-" + std::string(65, 'h') + "-9", false},
      {"labels.nii.part-h-4", false},          // another file's temporary
      {"labels.nii.gz.partial-h-4", false},
  };
  for (const auto& c : cases) std::ofstream(dir / c.name) << "left by a killed run, or the user's own";
  sweep_parts(dir.string(), "labels.nii.gz");
  sweep_parts(dir.string(), cut + std::string(40, 'n'));
  for (const auto& c : cases) EXPECT_EQ(fs::exists(dir / c.name), !c.swept) << c.name;
  EXPECT_TRUE(fs::is_symlink(dir / "labels.nii.gz.part-h-5"));
  EXPECT_TRUE(fs::is_directory(dir / "labels.nii.gz.part-h-6"));
  EXPECT_EQ(slurp(dir / "victim"), "victim");
  EXPECT_EQ(slurp(live), "live");
  close(held);
  sweep_parts(dir.string(), "labels.nii.gz");
  EXPECT_FALSE(fs::exists(live));
}

// Each signal that ends korvex removes the live temporaries and ends the process by that
// signal; SIGXFSZ is ignored; a SIGPIPE of the process's own write to a closed pipe is not
// acted on (the write fails with EPIPE).
TEST_F(TempFiles, SignalsRemoveTemporariesAndEndTheProcessBySameSignal) {
  const fs::path target = dir / "out.nii";
  for (int sig : velor::io::kCleanupSignals) {
    SCOPED_TRACE(strsignal(sig));
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    if (child == 0) {
      TempFile tmp(target.string());
      if (!tmp.ok()) _exit(3);
      int closed[2];
      if (pipe(closed) != 0) _exit(4);
      close(closed[0]);
      if (::write(closed[1], "x", 1) != -1 || errno != EPIPE) _exit(5);
      if (!velor::io::pipe_signal_handled()) _exit(6);
      if (raise(SIGXFSZ) != 0) _exit(7);
      if (::write(ready[1], "r", 1) != 1) _exit(8);
      for (;;) pause();
    }
    close(ready[1]);
    char byte = 0;
    const bool up = read(ready[0], &byte, 1) == 1;
    close(ready[0]);
    if (up) kill(child, sig);
    int st = 0;
    waitpid(child, &st, 0);
    EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == sig) << (WIFEXITED(st) ? WEXITSTATUS(st) : -1);
    EXPECT_EQ(listing(dir), "");
  }
}

}  // namespace
