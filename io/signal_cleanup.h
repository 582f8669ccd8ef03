// The process's policy for the signals that end korvex: clean up, stop the child it waits on, end by the same signal.
#pragma once

#include <signal.h>
#include <sys/types.h>

namespace velor::io {

// The signals the handlers act on, for a child that must get their default actions back.
extern const int kCleanupSignals[8];

// Installs korvex's handlers for the signals that end it (HUP, INT, QUIT, PIPE,
// ALRM, TERM, USR1, USR2), each where the signal still has its default action (an
// ignored signal stays ignored), and ignores SIGXFSZ likewise, so that a write
// past the file-size limit fails instead of ending the process. A handler stops
// the registered child process (set_cleanup_child), runs the registered clean-up
// (set_signal_cleanup) and ends the process by the same signal. SIGPIPE raised by
// this process's own write to a pipe without a reader is not acted on: that write
// fails with EPIPE (a closed log is ignored; see pipe_signal_handled). Safe to call
// more than once.
void install_signal_cleanup();

// The clean-up that the handlers and end_by_signal run before the process ends; it
// must be async-signal-safe. nullptr (the default) for none.
void set_signal_cleanup(void (*cleanup)());

// True when SIGPIPE has korvex's handler: a write that fails with EPIPE then ends
// the process by SIGPIPE itself (end_by_signal), as the default action would.
bool pipe_signal_handled();

// The child process that a handled signal is forwarded to, and waited for,
// before the clean-up; 0 for none. Installs the handlers.
void set_cleanup_child(pid_t pid);

// Runs the clean-up and ends the process by `sig` with its default action (falls
// back to _exit(128 + sig) when that does not end it).
[[noreturn]] void end_by_signal(int sig);

// Blocks the handled signals for one scope, so that no handler runs in it.
class SignalsHeld {
 public:
  SignalsHeld();
  ~SignalsHeld();
  SignalsHeld(const SignalsHeld&) = delete;
  SignalsHeld& operator=(const SignalsHeld&) = delete;

 private:
  sigset_t old_;
};

}  // namespace velor::io
