// Log line format: tag padding, quiet mode and plain progress lines.
#include "app/velor_log.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>
#include "test_support.hpp"

namespace {

using test_support::capture_stderr;

// Each tag is padded so the message starts at the twelfth column; a tag too long for that gets a
// single space.
TEST(VelorLog, TagsArePaddedToColumnTwelve) {
  velor::set_verbose(true);
  struct Case {
    const char* tag;
    const char* want;
  } cases[] = {
      {"crop", "[crop]     x\n"},
      {"resample", "[resample] x\n"},
      {"longertag1", "[longertag1] x\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(capture_stderr([&] { velor::log_tag(c.tag, "x"); }), c.want) << c.tag;
  }
  // log_cont has no tag, so it indents by eleven spaces and lines up under tagged messages.
  EXPECT_EQ(capture_stderr([] { velor::log_cont("%d", 7); }), "           7\n");
}

TEST(VelorLog, QuietKeepsOnlyWarningsAndHints) {
  velor::set_verbose(false);
  std::string out = capture_stderr([] {
    velor::log_tag("crop", "hidden");
    velor::log_cont("hidden");
    velor::log_progress("tiles", 1, 2);
    velor::log_warn("w %s", "shown");
    velor::log_hint("h");
  });
  // Only the warning and hint lines get through quiet mode; the tagged line, the continuation and
  // the progress line are all dropped.
  EXPECT_EQ(out, "[warn]     w shown\n[hint]     h\n");
  // Verbose is turned back on so later tests in this process are not left quiet.
  velor::set_verbose(true);
}

TEST(VelorLog, ProgressIsOneLinePerCallWhenNotATerminal) {
  velor::set_verbose(true);
  std::string out = capture_stderr([] {
    velor::log_progress("tiles", 1, 4);
    velor::log_progress("tiles", 5, 4);
    velor::log_progress("tiles", -1, 4);
    velor::log_progress("tiles", 1, 0);
  });
  // The bar has 20 cells and is clamped: 1/4 fills 5, 5/4 fills all 20 but still shows 125%, and
  // -1/4 fills none. The total-zero call prints nothing.
  EXPECT_EQ(out,
            "[tiles]    [#####---------------] 1/4 (25%)\n"
            "[tiles]    [####################] 5/4 (125%)\n"
            "[tiles]    [--------------------] -1/4 (-25%)\n");
}

TEST(VelorLog, LongMessagesAreCut) {
  velor::set_verbose(true);
  std::string big(10000, 'a');
  std::string out = capture_stderr([&] { velor::log_tag("t", "%s", big.c_str()); });
  // The prefix "[t]" plus 8 spaces is 11 bytes, then 4095 message bytes and the newline.
  EXPECT_EQ(out.size(), 11u + 4095u + 1u);
}

// On a terminal the progress line is redrawn in place and prefixes are coloured.
TEST(VelorLog, ProgressRedrawsOnATerminal) {
  int master = -1;
  // The child writes to a pseudo-terminal, so the log sees a terminal; the parent reads it through
  // master.
  const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    velor::set_verbose(true);
    velor::log_progress("tiles", 1, 2);
    // Reaching the total ends the redrawn line with a newline.
    velor::log_progress("tiles", 2, 2);
    velor::log_warn("w");
    velor::log_tag("crop", "c");
    _exit(0);
  }
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = read(master, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(master);
  int status = 0;
  waitpid(pid, &status, 0);
  // The terminal turns each newline into carriage return plus newline.
  EXPECT_EQ(out,
            "\r\033[1;36m[tiles]\033[0m    [##########----------] 1/2 (50%)        "
            "\r\033[1;36m[tiles]\033[0m    [####################] 2/2 (100%)        \r\n"
            "\033[1;33m[warn]\033[0m     w\r\n"
            "\033[1;36m[crop]\033[0m     c\r\n");
}

}  // namespace
