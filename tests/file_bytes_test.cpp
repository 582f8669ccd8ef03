// The one writer: whole replacement through a synced temporary, targets a rename cannot keep written in place, links, pipes and limits.
#include "io/file_bytes.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "io/signal_cleanup.h"
#include "test_support.hpp"

namespace fs = std::filesystem;

namespace {

using test_support::listing;
using test_support::slurp;
using velor::io::Links;
using velor::io::plan_write;
using velor::io::write_whole_file;
using Kind = velor::io::WritePlan::Kind;

using test_support::kNobody;

void write_bytes(const fs::path& p, const std::string& text, Links links = Links::follow) {
  write_whole_file(p.string(), reinterpret_cast<const uint8_t*>(text.data()), text.size(),
                   "open failed: " + p.string(), "write failed: " + p.string(), links);
}

// The message write_bytes throws, or "" when it succeeds.
std::string write_error(const fs::path& p, const std::string& text) {
  try {
    write_bytes(p, text);
    return "";
  } catch (const std::runtime_error& e) {
    return e.what();
  }
}

std::string g_notices;
std::function<void()> g_at_notice;  // run at each notice, just before an in-place open
void keep_notice(const char* line) {
  g_notices += std::string(line) + "\n";
  if (g_at_notice) g_at_notice();
}

using test_support::as_nobody;

class WholeFileWrite : public test_support::ScratchDirTest {
 protected:
  void SetUp() override {
    ScratchDirTest::SetUp();
    g_notices.clear();
    velor::io::set_write_notice(keep_notice);
  }
  void TearDown() override {
    velor::io::set_write_notice(nullptr);
    ScratchDirTest::TearDown();
  }
};

TEST_F(WholeFileWrite, NewReplacedAndLinkedTargets) {
  const mode_t old_umask = ::umask(022);
  write_bytes(dir / "new.bin", "fresh");
  EXPECT_EQ(slurp(dir / "new.bin"), "fresh");
  EXPECT_EQ(fs::status(dir / "new.bin").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  ::umask(old_umask);

  // Through a link the file it points at is replaced; the link stays a link.
  fs::create_directories(dir / "real");
  std::ofstream(dir / "real" / "target.bin") << "input";
  fs::create_symlink(dir / "real" / "target.bin", dir / "link.bin");
  write_bytes(dir / "link.bin", "through the link");
  EXPECT_TRUE(fs::is_symlink(dir / "link.bin"));
  EXPECT_EQ(slurp(dir / "real" / "target.bin"), "through the link");
  // A dangling link, relative, through a second link: its final target is created.
  fs::create_symlink("real/made.bin", dir / "hop.bin");
  fs::create_symlink("hop.bin", dir / "dangling.bin");
  write_bytes(dir / "dangling.bin", "created");
  EXPECT_TRUE(fs::is_symlink(dir / "dangling.bin"));
  EXPECT_EQ(slurp(dir / "real" / "made.bin"), "created");
  EXPECT_EQ(listing(dir / "real"), "made.bin;target.bin;");

  // A cache entry's link is replaced by the file, and what it pointed at is untouched.
  fs::create_symlink(dir / "real" / "target.bin", dir / "cache.bin");
  write_bytes(dir / "cache.bin", "entry", Links::replace);
  EXPECT_FALSE(fs::is_symlink(dir / "cache.bin"));
  EXPECT_EQ(slurp(dir / "cache.bin"), "entry");
  EXPECT_EQ(slurp(dir / "real" / "target.bin"), "through the link");

  // A pipe with a reader (like /dev/stdout) is written in place, never replaced.
  ASSERT_EQ(mkfifo((dir / "pipe").c_str(), 0600), 0);
  std::string piped;
  std::thread reader([&] { piped = slurp(dir / "pipe"); });
  // The reader opens the pipe at its own pace: the writer's non-blocking open may come first.
  std::string err;
  for (int i = 0; i < 500 && (err = write_error(dir / "pipe", "into the pipe")) != ""; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(err, "");
  reader.join();
  EXPECT_EQ(piped, "into the pipe");
  EXPECT_TRUE(fs::is_fifo(dir / "pipe"));
  EXPECT_EQ(g_notices, "");
  EXPECT_EQ(listing(dir).find(".part-"), std::string::npos) << listing(dir);
}

// What a rename would change about an existing file: it keeps its mode bits (setuid
// included), group and access list; the bytes arrive whole under a new inode.
TEST_F(WholeFileWrite, ReplacedFileKeepsModeGroupAndAccessList) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give the file a foreign group and the setuid bit";
  const fs::path p = dir / "tool.bin";
  std::ofstream(p) << "old";
  ASSERT_EQ(chown(p.c_str(), 0, kNobody), 0);
  ASSERT_EQ(chmod(p.c_str(), 04750), 0);
  // An access list granting the user nobody read (user::rw-).
  const test_support::AccessList acl = test_support::reading_acl(kNobody, 6);
  const bool has_acl = setxattr(p.c_str(), "system.posix_acl_access", &acl, sizeof acl, 0) == 0;
  struct stat before {};
  ASSERT_EQ(stat(p.c_str(), &before), 0);

  write_bytes(p, "new");
  struct stat after {};
  ASSERT_EQ(stat(p.c_str(), &after), 0);
  EXPECT_EQ(slurp(p), "new");
  EXPECT_NE(after.st_ino, before.st_ino) << "not replaced";
  EXPECT_EQ(after.st_mode, before.st_mode);
  EXPECT_EQ(after.st_gid, kNobody);
  if (has_acl) {
    std::vector<char> back(64);
    const ssize_t n = getxattr(p.c_str(), "system.posix_acl_access", back.data(), back.size());
    ASSERT_EQ(n, static_cast<ssize_t>(sizeof acl));
    EXPECT_EQ(std::memcmp(back.data(), &acl, sizeof acl), 0);
  }
  EXPECT_EQ(g_notices, "");
  EXPECT_EQ(listing(dir), "tool.bin;");
}

// Targets that a rename cannot keep are rewritten in place, after one notice each.
TEST_F(WholeFileWrite, InPlaceWhereARenameCannotKeepTheTarget) {
  // Several hard links: every name sees the new bytes.
  std::ofstream(dir / "linked.bin") << "old";
  fs::create_hard_link(dir / "linked.bin", dir / "other-name.bin");
  write_bytes(dir / "linked.bin", "shared");
  EXPECT_EQ(slurp(dir / "other-name.bin"), "shared");
  EXPECT_EQ(fs::hard_link_count(dir / "linked.bin"), 2u);
  std::string expected = "writing " + (dir / "linked.bin").string() +
                         " in place (it has 2 hard links); the write is not atomic\n";
  std::string not_run;
  if (geteuid() == 0) {
    // Another user's file stays theirs.
    std::ofstream(dir / "theirs.bin") << "old";
    ASSERT_EQ(chown((dir / "theirs.bin").c_str(), kNobody, kNobody), 0);
    write_bytes(dir / "theirs.bin", "ours");
    EXPECT_EQ(fs::status(dir / "theirs.bin").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
    struct stat st {};
    ASSERT_EQ(stat((dir / "theirs.bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kNobody);
    EXPECT_EQ(slurp(dir / "theirs.bin"), "ours");
    expected += "writing " + (dir / "theirs.bin").string() + " in place (it belongs to another user); the write is not atomic\n";

    // The user's own writable file in a folder the user cannot write.
    not_run = test_support::nobody_shut_out(dir);
    if (not_run.empty()) {
      fs::create_directories(dir / "locked");
      std::ofstream(dir / "locked" / "mine.bin") << "old";
      ASSERT_EQ(chown((dir / "locked" / "mine.bin").c_str(), kNobody, kNobody), 0);
      EXPECT_TRUE(as_nobody([&] { return write_error(dir / "locked" / "mine.bin", "plain write") == ""; }));
      EXPECT_EQ(slurp(dir / "locked" / "mine.bin"), "plain write");
      // Read-only to this user: refused, as a plain open would be.
      std::ofstream(dir / "locked" / "read-only.bin") << "keep";
      EXPECT_TRUE(as_nobody([&] {
        return write_error(dir / "locked" / "read-only.bin", "x") ==
               "open failed: " + (dir / "locked" / "read-only.bin").string() +
                   ": the file is not writable (Permission denied)";
      }));
      EXPECT_EQ(slurp(dir / "locked" / "read-only.bin"), "keep");
      EXPECT_EQ(listing(dir / "locked"), "mine.bin;read-only.bin;");
    }

    // A bind-mounted single file (a container's -v host/file:/data/file).
    std::ofstream(dir / "host.bin") << "old";
    std::ofstream(dir / "mounted.bin") << "";
    if (mount((dir / "host.bin").c_str(), (dir / "mounted.bin").c_str(), nullptr, MS_BIND, nullptr) == 0) {
      write_bytes(dir / "mounted.bin", "through the mount");
      umount2((dir / "mounted.bin").c_str(), MNT_DETACH);
      EXPECT_EQ(slurp(dir / "host.bin"), "through the mount");
      expected += "writing " + (dir / "mounted.bin").string() + " in place (it is a mount point); the write is not atomic\n";
    }
  }
  EXPECT_EQ(g_notices, expected);
  EXPECT_EQ(listing(dir).find(".part-"), std::string::npos) << listing(dir);
  if (!not_run.empty()) GTEST_SKIP() << "the writes as the user nobody not run: " << not_run;
}

// A name swapped between the plan and the in-place open (here at the notice, which
// comes just before the open) is not written: a link put there is not followed, and
// another file renamed there is not truncated.
TEST_F(WholeFileWrite, InPlaceTargetSwappedBeforeItsOpenIsLeftAlone) {
  const fs::path p = dir / "linked.bin", victim = dir / "victim.bin";
  std::ofstream(victim) << "victim";
  const struct {
    const char* name;
    std::function<void()> swap;
    std::string error, left;  // the write's error, and what the name then holds
  } cases[] = {
      {"a link to another file",
       [&] {
         fs::remove(p);
         fs::create_symlink(victim, p);
       },
       "open failed: " + p.string() + ": Too many levels of symbolic links", "victim"},
      {"another file renamed over it",
       [&] {
         std::ofstream(dir / "other.bin") << "other";
         fs::rename(dir / "other.bin", p);
       },
       "open failed: " + p.string() + " (it was replaced after it was checked)", "other"},
  };
  for (const auto& c : cases) {
    fs::remove(p);
    std::ofstream(p) << "old";
    fs::remove(dir / "second.bin");
    fs::create_hard_link(p, dir / "second.bin");  // written in place
    g_at_notice = c.swap;
    EXPECT_EQ(write_error(p, "new"), c.error) << c.name;
    g_at_notice = nullptr;
    EXPECT_EQ(slurp(p), c.left) << c.name;
    EXPECT_EQ(slurp(victim), "victim") << c.name;
    EXPECT_EQ(slurp(dir / "second.bin"), "old") << c.name;
  }
}

TEST_F(WholeFileWrite, PipeWithoutReaderAndFileSizeLimitAreClearErrors) {
  ASSERT_EQ(mkfifo((dir / "pipe").c_str(), 0600), 0);
  EXPECT_EQ(write_error(dir / "pipe", "x"), "open failed: " + (dir / "pipe").string() + " (a named pipe with no reader)");

  std::ofstream(dir / "linked.bin") << "old";
  fs::create_hard_link(dir / "linked.bin", dir / "second.bin");
  const pid_t child = fork();
  if (child == 0) {
    velor::io::install_signal_cleanup();
    struct rlimit lim = {4096, 4096};
    setrlimit(RLIMIT_FSIZE, &lim);
    const bool clear = write_error(dir / "big.bin", std::string(8192, 'x')) ==
                       "write failed: " + (dir / "big.bin").string() + ": file size limit exceeded";
    // Rewritten in place (two hard links), the file is already truncated: that is said.
    const bool lost = write_error(dir / "linked.bin", std::string(8192, 'x')) ==
                      "write failed: " + (dir / "linked.bin").string() +
                          ": file size limit exceeded; the file was being rewritten in place, and its old content is lost";
    _exit(clear && lost ? 0 : 1);
  }
  int st = 0;
  waitpid(child, &st, 0);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
  EXPECT_EQ(listing(dir), "linked.bin;pipe;second.bin;");
}

// How a path would be written, and why one cannot be, before anything is written.
TEST_F(WholeFileWrite, PlanNamesTheKindOrTheReason) {
  fs::create_directories(dir / "folder");
  std::ofstream(dir / "file.bin") << "x";
  fs::create_symlink("loop-b", dir / "loop-a");
  fs::create_symlink("loop-a", dir / "loop-b");
  ASSERT_EQ(mkfifo((dir / "pipe").c_str(), 0600), 0);
  const struct {
    fs::path path;
    Kind kind;
    std::string error;
  } cases[] = {
      {dir / "new.bin", Kind::create, ""},
      {dir / "file.bin", Kind::replace, ""},
      {"/dev/null", Kind::stream, ""},
      {dir / "pipe", Kind::stream, ""},
      // The reasons are the output pre-check's; the writer refuses these as failed opens, with them.
      {dir / "folder", Kind::create, "it is a folder"},
      {dir / "absent" / "x.bin", Kind::create, "folder " + (dir / "absent").string() + " does not exist"},
      {dir / "loop-a", Kind::create, "Too many levels of symbolic links"},
  };
  for (const auto& c : cases) {
    const auto plan = plan_write(c.path.string());
    EXPECT_EQ(plan.error, c.error) << c.path;
    if (c.error.empty()) {
      EXPECT_EQ(static_cast<int>(plan.kind), static_cast<int>(c.kind)) << c.path;
    } else {
      EXPECT_EQ(write_error(c.path, "x"), "open failed: " + c.path.string() + ": " + c.error);
    }
  }
}

// A path that names one of korvex's descriptors (/dev/stdout, /dev/fd/N,
// /proc/self/fd/N): a pipe is written in place; a regular file the shell opened is
// written through the descriptor, at its offset or, when it appends, at its end, and
// stays the file it was; a file that has no name any more likewise.
TEST_F(WholeFileWrite, StandardOutputAsTarget) {
  std::fflush(stdout);
  const int saved = dup(1);
  int piped[2];
  ASSERT_EQ(pipe(piped), 0);
  dup2(piped[1], 1);
  close(piped[1]);
  const auto to_pipe = plan_write("/dev/stdout");
  const std::string pipe_error = write_error("/dev/stdout", "piped");
  dup2(saved, 1);
  char got[16] = {};
  EXPECT_EQ(read(piped[0], got, sizeof got), 5);
  close(piped[0]);
  EXPECT_EQ(static_cast<int>(to_pipe.kind), static_cast<int>(Kind::stream));
  EXPECT_EQ(pipe_error, "");
  EXPECT_EQ(std::string(got), "piped");

  // `> log` with a line already written through the descriptor, then `>> log` with the
  // descriptor's offset moved back to the start: the writes land after what is there.
  const fs::path log = dir / "app.log";
  const int truncating = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_EQ(::write(truncating, "line\n", 5), 5);
  const int appending = open(log.c_str(), O_WRONLY | O_APPEND);
  struct stat before {};
  ASSERT_EQ(fstat(truncating, &before), 0);
  const struct {
    int fd;
    std::string path;
  } cases[] = {
      {truncating, "/dev/stdout"},
      {truncating, "/proc/self/fd/" + std::to_string(truncating)},
      {appending, "/dev/fd/" + std::to_string(appending)},
  };
  std::string expected = "line\n";
  for (const auto& c : cases) {
    if (c.fd == appending) lseek(appending, 0, SEEK_SET);
    dup2(c.fd, 1);
    const auto plan = plan_write(c.path);
    EXPECT_EQ(static_cast<int>(plan.kind), static_cast<int>(Kind::descriptor)) << c.path;
    EXPECT_EQ(write_error(c.path, c.path + ";"), "") << c.path;
    dup2(saved, 1);
    expected += c.path + ";";
  }
  struct stat after {};
  ASSERT_EQ(stat(log.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(slurp(log), expected);

  // A descriptor open only for reading, and one not open, are refused.
  const int reading = open(log.c_str(), O_RDONLY);
  EXPECT_EQ(plan_write("/dev/fd/" + std::to_string(reading)).error,
            "descriptor " + std::to_string(reading) + " is open only for reading");
  close(reading);
  EXPECT_EQ(plan_write("/dev/fd/" + std::to_string(reading)).error,
            "descriptor " + std::to_string(reading) + " is not open");
  close(truncating);
  close(appending);

  const fs::path gone = dir / "deleted.nii";
  const int fd = open(gone.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  unlink(gone.c_str());
  dup2(fd, 1);
  const auto to_deleted = plan_write("/dev/stdout");
  const std::string deleted_error = write_error("/dev/stdout", "unnamed");
  dup2(saved, 1);
  close(saved);
  char back[16] = {};
  EXPECT_EQ(pread(fd, back, sizeof back, 0), 7);
  close(fd);
  EXPECT_EQ(static_cast<int>(to_deleted.kind), static_cast<int>(Kind::descriptor));
  EXPECT_EQ(deleted_error, "");
  EXPECT_EQ(std::string(back), "unnamed");
  EXPECT_EQ(listing(dir), "app.log;");
}

}  // namespace
