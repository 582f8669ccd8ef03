// The signal policy: handlers installed once, a child stopped and waited for, the registered clean-up, the end by the same signal.
#include "io/signal_cleanup.h"

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

namespace velor::io {

const int kCleanupSignals[8] = {SIGHUP, SIGINT, SIGQUIT, SIGPIPE, SIGALRM, SIGTERM, SIGUSR1, SIGUSR2};

namespace {

// The handlers read these; only lock-free atomics.
std::atomic<pid_t> g_child{0};
std::atomic<bool> g_pipe_handled{false};
std::atomic<void (*)()> g_cleanup{nullptr};

void stop_child(int sig) {
  const pid_t child = g_child.exchange(0);
  if (child <= 0) return;
  ::kill(child, sig);
  while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
  }
}

void on_signal(int sig, siginfo_t* info, void*) {
  // The kernel sends SIGPIPE to a process writing into a pipe without a reader as
  // if the process had sent it to itself; that write fails with EPIPE instead.
  if (sig == SIGPIPE && info != nullptr && info->si_code == SI_USER && info->si_pid == ::getpid()) return;
  stop_child(sig);
  end_by_signal(sig);
}

bool has_default_action(int sig) {
  struct sigaction old {};
  return ::sigaction(sig, nullptr, &old) == 0 && (old.sa_flags & SA_SIGINFO) == 0 && old.sa_handler == SIG_DFL;
}

}  // namespace

void install_signal_cleanup() {
  static std::once_flag once;
  std::call_once(once, [] {
    for (int sig : kCleanupSignals) {
      if (!has_default_action(sig)) continue;
      struct sigaction sa {};
      sa.sa_sigaction = on_signal;
      sa.sa_flags = SA_SIGINFO | SA_RESTART;
      sigfillset(&sa.sa_mask);
      if (::sigaction(sig, &sa, nullptr) == 0 && sig == SIGPIPE) g_pipe_handled.store(true);
    }
    if (has_default_action(SIGXFSZ)) ::signal(SIGXFSZ, SIG_IGN);
  });
}

void set_signal_cleanup(void (*cleanup)()) { g_cleanup.store(cleanup); }

bool pipe_signal_handled() { return g_pipe_handled.load(); }

void set_cleanup_child(pid_t pid) {
  install_signal_cleanup();
  g_child.store(pid);
}

void end_by_signal(int sig) {
  if (auto* cleanup = g_cleanup.load()) cleanup();
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(sig);
  ::_exit(128 + sig);
}

SignalsHeld::SignalsHeld() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : kCleanupSignals) sigaddset(&set, sig);
  ::pthread_sigmask(SIG_BLOCK, &set, &old_);
}

SignalsHeld::~SignalsHeld() { ::pthread_sigmask(SIG_SETMASK, &old_, nullptr); }

}  // namespace velor::io
