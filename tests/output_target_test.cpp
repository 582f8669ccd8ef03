// Output targets: link chains followed to where a write lands or a checked open reaches, and every target that cannot be written refused up front.
#include "io/output_target.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "driver_proc.h"
#include "test_support.hpp"

namespace fs = std::filesystem;
using velor::io::check_output_writable;
using velor::io::find_target;

namespace {

// The check's message for `path`, "" when it passes.
std::string refusal(const std::string& path) {
  try {
    check_output_writable(path);
    return "";
  } catch (const std::runtime_error& e) {
    return e.what();
  }
}

// The inode of the file `path` names, 0 when there is none.
ino_t inode(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// The inode of what open_under_link_rule opens at `path`, 0 when it opens nothing.
ino_t opened(const std::string& path, std::string* refusal) {
  const int fd = velor::io::open_under_link_rule(path, O_RDONLY | O_NONBLOCK, refusal);
  struct stat st {};
  const bool found = fd >= 0 && ::fstat(fd, &st) == 0;
  if (fd >= 0) ::close(fd);
  return found ? st.st_ino : 0;
}

class OutputTarget : public test_support::ScratchDirTest {
 protected:
  std::string at(const std::string& name) const { return (dir / name).string(); }
};

TEST_F(OutputTarget, LinkChainsEndWhereTheWriteLands) {
  std::ofstream(dir / "file.nii") << "x";
  fs::create_directory(dir / "sub");
  fs::create_symlink("file.nii", dir / "one");
  fs::create_symlink(at("one"), dir / "two");          // absolute text
  fs::create_symlink("../made.nii", dir / "sub" / "up");  // relative to the link's folder
  fs::create_symlink("a", dir / "b");
  fs::create_symlink("b", dir / "a");
  const struct {
    std::string path, target;
  } cases[] = {
      {at("file.nii"), at("file.nii")},
      {at("none.nii"), at("none.nii")},
      {at("one"), at("file.nii")},
      {at("two"), at("file.nii")},
      {at("sub/up"), at("made.nii")},
      {at("sub/../one"), at("file.nii")},
      {"relative.nii", "relative.nii"},
  };
  std::string refusal;
  for (const auto& c : cases) {
    EXPECT_EQ(find_target(c.path).path, c.target) << c.path;
    // Opened name by name, the path reaches the same file.
    EXPECT_EQ(opened(c.path, &refusal), inode(c.target)) << c.path;
  }
  // A loop is not followed for ever.
  EXPECT_EQ(find_target(at("a")).problem, "Too many levels of symbolic links");
  EXPECT_EQ(opened(at("a"), &refusal), 0u);
  EXPECT_EQ(errno, ELOOP);
  // This process's descriptor is its own file, also when no name leads there any more.
  const int held = ::open(at("file.nii").c_str(), O_RDONLY | O_CLOEXEC);
  const ino_t file = inode(at("file.nii"));
  fs::remove(dir / "file.nii");
  EXPECT_EQ(opened("/dev/fd/" + std::to_string(held), &refusal), file);
  ::close(held);
}

TEST_F(OutputTarget, TargetsThatCanAndCannotBeWritten) {
  std::ofstream(dir / "file.nii") << "x";
  fs::create_directory(dir / "sub");
  ASSERT_EQ(::mkfifo(at("fifo").c_str(), 0600), 0);
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sock_path = at("sock");
  ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
  sock_path.copy(addr.sun_path, sock_path.size());
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  fs::create_symlink("new.nii", dir / "dangling");
  fs::create_symlink("/nonexistent-korvex/x.nii", dir / "dangling_far");
  fs::create_symlink("sub", dir / "to_folder");
  fs::create_symlink("a", dir / "b");
  fs::create_symlink("b", dir / "a");
  const std::string name255(251, 'n'), deep = [&] {
    std::string p = dir.string();
    while (p.size() < 4200) p += "/d";
    return p + "/x.nii";
  }();

  const std::string cw = "cannot write ";
  const struct {
    std::string path, refusal;  // "" when the write can be made
  } cases[] = {
      {at("file.nii"), ""},
      {at("new.nii"), ""},
      {"/dev/null", ""},
      {at("fifo"), ""},  // checked without being opened: no reader needed
      {at("dangling"), ""},
      {at(name255 + ".nii"), ""},
      {at("sub"), cw + at("sub") + ": it is a folder"},
      {at("sub/"), cw + at("sub/") + ": it is a folder"},
      {at("none/"), cw + at("none/") + ": it names a folder"},
      {at("to_folder"), cw + at("to_folder") + " (a link to " + at("sub") + "): it is a folder"},
      {at("sock"), cw + at("sock") + ": it is a socket"},
      {at("missing/x.nii"), cw + at("missing/x.nii") + ": folder " + at("missing") + " does not exist"},
      {at("file.nii/x.nii"), cw + at("file.nii/x.nii") + ": " + at("file.nii") + " is not a folder"},
      {at("dangling_far"), cw + at("dangling_far") +
                               " (a link to /nonexistent-korvex/x.nii): folder /nonexistent-korvex does not exist"},
      {at(name255 + "x.nii"), cw + at(name255 + "x.nii") + ": a name in the path is 256 bytes long (at most 255)"},
      {deep, cw + deep + ": the path is " + std::to_string(deep.size()) + " bytes long (at most 4095)"},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal(c.path), c.refusal) << c.path;
  EXPECT_NE(refusal(at("a")).find("ymbolic links"), std::string::npos) << refusal(at("a"));
  ::close(sock);
}

// The kernel's protected-links rule, applied whatever the system sets: in a sticky,
// world-writable folder only a link of the follower or of the folder's owner is followed,
// each link of a chain judged in its own folder.
TEST_F(OutputTarget, LinksInStickyWorldWritableFolders) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give links to another user";
  for (const char* f : {"sticky", "their_sticky", "open", "root_only"}) fs::create_directory(dir / f);
  fs::permissions(dir / "sticky", fs::perms::all | fs::perms::sticky_bit);
  fs::permissions(dir / "their_sticky", fs::perms::all | fs::perms::sticky_bit);
  ASSERT_EQ(::chown(at("their_sticky").c_str(), test_support::kNobody, test_support::kNobody), 0);
  fs::permissions(dir / "open", fs::perms::all);
  fs::permissions(dir / "root_only", fs::perms::owner_all);
  std::ofstream(dir / "root_only" / "victim.nii") << "root's";
  // A link at `name` with `text`, owned by `uid`.
  const auto link = [&](const std::string& name, const std::string& text, uid_t uid) {
    fs::create_symlink(text, dir / name);
    ASSERT_EQ(::lchown(at(name).c_str(), uid, uid), 0);
  };
  const uid_t nobody = test_support::kNobody;
  link("sticky/planted", at("root_only/victim.nii"), nobody);
  link("sticky/dangling", at("root_only/new.nii"), nobody);
  link("sticky/dir", at("root_only"), nobody);
  link("sticky/mine", at("root_only/victim.nii"), 0);
  link("sticky/hop", "planted", 0);
  link("their_sticky/theirs", at("root_only/victim.nii"), nobody);
  link("open/theirs", at("root_only/victim.nii"), nobody);
  const std::string refused =
      " is a symbolic link owned by another user in the sticky world-writable folder " + at("sticky") +
      " (the kernel's protected-links rule refuses to follow it)";
  const struct {
    std::string path;
    bool follow_last;
    std::string target, problem;
  } cases[] = {
      {at("sticky/planted"), true, at("sticky/planted"), "it" + refused},
      {at("sticky/dangling"), true, at("sticky/dangling"), "it" + refused},
      {at("sticky/dir/new.nii"), true, at("sticky/dir/new.nii"), at("sticky/dir") + refused},
      {at("sticky/hop"), true, at("sticky/hop"), at("sticky/planted") + refused},
      {at("sticky/mine"), true, at("root_only/victim.nii"), ""},
      {at("their_sticky/theirs"), true, at("root_only/victim.nii"), ""},
      {at("open/theirs"), true, at("root_only/victim.nii"), ""},
      // A link that is to be replaced is not followed; the links of its folders still are.
      {at("sticky/planted"), false, at("sticky/planted"), ""},
      {at("sticky/dir/entry.mnn"), false, at("sticky/dir/entry.mnn"), at("sticky/dir") + refused},
  };
  for (const auto& c : cases) {
    const velor::io::OutputTarget t = find_target(c.path, c.follow_last);
    EXPECT_EQ(t.path, c.target) << c.path;
    EXPECT_EQ(t.problem, c.problem) << c.path;
    EXPECT_EQ(t.refused, !c.problem.empty()) << c.path;
    if (!c.follow_last) continue;
    // Opened name by name, the same link is refused, named by its path, and nothing opened.
    std::string refusal;
    const ino_t file = opened(c.path, &refusal);
    EXPECT_EQ(refusal, c.problem.rfind("it ", 0) == 0 ? c.path + c.problem.substr(2) : c.problem) << c.path;
    EXPECT_EQ(file, c.problem.empty() ? inode(c.target) : 0) << c.path;
  }
  EXPECT_EQ(refusal(at("sticky/planted")), "cannot write " + at("sticky/planted") + ": it" + refused);
  // The follower is the effective user: the user nobody follows its own link in root's
  // sticky folder, not root's link in a sticky folder that nobody owns.
  const std::string shut_out = test_support::nobody_shut_out(dir);
  if (!shut_out.empty()) GTEST_SKIP() << "the links as the user nobody not followed: " << shut_out;
  link("their_sticky/roots", at("open"), 0);
  link("sticky/own", at("open"), nobody);
  const driver_test::ProcResult r = driver_test::run_child([&] {
    if (!test_support::become_nobody()) _exit(3);
    const bool own = !find_target(at("sticky/own/x.nii")).refused;
    const bool roots = find_target(at("their_sticky/roots/x.nii")).refused;
    _exit(own && roots ? 0 : 1);
  });
  EXPECT_EQ(r.status, 0);
}

// Permissions, as a user the mode bits apply to: as root the checks run in a child
// that has become nobody.
TEST_F(OutputTarget, PermissionsOfTheUser) {
  if (::geteuid() == 0) {
    const std::string shut_out = test_support::nobody_shut_out(dir);
    if (!shut_out.empty()) GTEST_SKIP() << shut_out;
  }
  fs::create_directory(dir / "locked");
  std::ofstream(dir / "locked" / "open.nii") << "x";
  std::ofstream(dir / "readonly.nii") << "x";
  fs::permissions(dir / "locked" / "open.nii", fs::perms::all);
  fs::permissions(dir / "readonly.nii", fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  fs::permissions(dir / "locked", fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                      fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
  const std::vector<std::string> paths = {at("locked/open.nii"), at("locked/new.nii"), at("readonly.nii")};
  const driver_test::ProcResult r = driver_test::run_child([&] {
    if (::geteuid() == 0 && !test_support::become_nobody()) _exit(3);
    for (const auto& p : paths) std::printf("%s\n", refusal(p).c_str());
    std::fflush(stdout);
    _exit(0);
  });
  ASSERT_EQ(r.status, 0) << "could not become nobody";
  EXPECT_EQ(r.out, "\n" +  // a writable file in a folder that takes no new file is written in place
                       std::string("cannot write ") + at("locked/new.nii") + ": folder " + at("locked") +
                       " takes no new file (Permission denied)\n" + "cannot write " + at("readonly.nii") +
                       ": the file is not writable (Permission denied)\n");
  fs::permissions(dir / "locked", fs::perms::owner_all);
}

}  // namespace
