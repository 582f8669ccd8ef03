// Test helper: runs a program (or a function in a child) and captures status, stdout and stderr.
#pragma once

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "tests/test_support.hpp"

namespace driver_test {

struct ProcResult {
  int status = -1;  // exit status, or 128 + signal
  int signal = 0;    // the signal that ended the child, 0 when it exited
  long max_rss_kb = 0;  // the child's peak resident memory
  std::string out;
  std::string err;
};

inline std::string slurp_fd(int fd) {
  std::string s;
  lseek(fd, 0, SEEK_SET);
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
  return s;
}

// Runs body in a forked child whose standard output and error go to temporary files.
inline ProcResult run_child(const std::function<void()>& body) {
  const int out_fd = test_support::unlinked_temp_file();
  const int err_fd = test_support::unlinked_temp_file();
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out_fd, 1);
    dup2(err_fd, 2);
    body();
    _exit(127);
  }
  int st = 0;
  struct rusage usage {};
  wait4(pid, &st, 0, &usage);
  ProcResult r;
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  r.signal = WIFSIGNALED(st) ? WTERMSIG(st) : 0;
  r.max_rss_kb = usage.ru_maxrss;
  r.out = slurp_fd(out_fd);
  r.err = slurp_fd(err_fd);
  close(out_fd);
  close(err_fd);
  return r;
}

// Runs the program with the arguments; env entries "NAME=value" are added to the environment.
inline ProcResult run_program(const std::string& program, const std::vector<std::string>& args,
                              const std::vector<std::string>& env = {}) {
  return run_child([&] {
    for (const auto& e : env) putenv(const_cast<char*>(e.c_str()));
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
  });
}

}  // namespace driver_test
