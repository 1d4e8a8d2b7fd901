#pragma once
// Ending a child process a test started: SIGTERM, a bounded wait, then
// SIGKILL; the child is always reaped.
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

namespace orvane::testing {

inline void stop_child(pid_t pid, std::chrono::milliseconds grace) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + grace;
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace orvane::testing
