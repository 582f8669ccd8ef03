// The signal policy: each signal that ends korvex stops the child first, runs the clean-up, and ends the process by that signal.
#include "io/signal_cleanup.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

using velor::io::install_signal_cleanup;
using velor::io::kCleanupSignals;

int g_report = -1;  // where the clean-up writes what it saw
pid_t g_child = 0;

// Reports 'c' when the registered child is already gone (stopped and waited for), else 'r'.
void report_cleanup() {
  const char seen = (g_child == 0 || (::kill(g_child, 0) != 0 && errno == ESRCH)) ? 'c' : 'r';
  (void)!::write(g_report, &seen, 1);
}

// Each handled signal: the child it is forwarded to has ended before the clean-up runs,
// and the process ends by that signal. A signal ignored before the handlers came stays ignored.
TEST(SignalCleanup, ChildStoppedThenCleanUpThenTheSameSignal) {
  for (int sig : kCleanupSignals) {
    SCOPED_TRACE(strsignal(sig));
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    const pid_t korvex = fork();
    if (korvex == 0) {
      close(report[0]);
      g_report = report[1];
      const int ignored = sig == SIGUSR1 ? SIGUSR2 : SIGUSR1;
      ::signal(ignored, SIG_IGN);
      velor::io::set_signal_cleanup(report_cleanup);
      install_signal_cleanup();
      if (raise(ignored) != 0 || raise(SIGXFSZ) != 0) _exit(3);
      g_child = fork();
      if (g_child == 0) {
        close(g_report);  // so that the report's reader never waits on this child
        for (;;) pause();
      }
      velor::io::set_cleanup_child(g_child);
      raise(sig);
      _exit(4);
    }
    close(report[1]);
    char seen = 0;
    const ssize_t n = read(report[0], &seen, 1);
    close(report[0]);
    int st = 0;
    waitpid(korvex, &st, 0);
    EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == sig) << (WIFEXITED(st) ? WEXITSTATUS(st) : -1);
    EXPECT_EQ(n, 1);
    EXPECT_EQ(seen, 'c') << "the clean-up ran before the child was stopped";
  }
}

}  // namespace
