#pragma once
// Stopping this whole test process for a while, as a machine that does not
// run the program for a time (a loaded or suspended one) would: the peers on
// the other side go on meanwhile.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace orvane::testing {

// Stops every thread of this process for `pause`. A child process stops and
// continues it (it cannot continue itself) and only makes async-signal-safe
// calls; the caller returns once the child has.
inline void pause_this_process(std::chrono::milliseconds pause) {
  const pid_t self = ::getpid();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::kill(self, SIGSTOP);
    timespec left{static_cast<time_t>(pause.count() / 1000), static_cast<long>(pause.count() % 1000) * 1000000};
    while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
    ::kill(self, SIGCONT);
    ::_exit(0);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace orvane::testing
