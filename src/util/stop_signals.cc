/*
 * Blocks the stop signals, reads them from a descriptor and ends the process by one of them.
 * Scoped blocking saves and restores a thread's mask, while the reader keeps its signals blocked
 * so that they queue for its descriptor. Ending by a signal therefore resets its action and
 * unblocks it before raising it.
 */
#include "util/stop_signals.h"

#include <pthread.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdio>

namespace orvane {

sigset_t stop_signal_set() {
  sigset_t set;
  sigemptyset(&set);
  for (const int sig : kStopSignals) sigaddset(&set, sig);
  return set;
}

sigset_t stop_signals_to_take() {
  sigset_t set;
  sigemptyset(&set);
  for (const int sig : kStopSignals) {
    struct sigaction now {};
    if (::sigaction(sig, nullptr, &now) == 0 && now.sa_handler != SIG_IGN) sigaddset(&set, sig);
  }
  return set;
}

StopSignalsBlocked::StopSignalsBlocked() {
  const sigset_t set = stop_signal_set();
  ::pthread_sigmask(SIG_BLOCK, &set, &previous_);
}

// Puts back the whole saved mask instead of unblocking, so signals that were already blocked, as
// in a nested use, stay blocked.
StopSignalsBlocked::~StopSignalsBlocked() { ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }

void unblock_stop_signals() {
  const sigset_t set = stop_signal_set();
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

void end_by_signal(int sig) {
  std::fflush(nullptr);
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  ::sigaction(sig, &fallback, nullptr);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, sig);
  ::pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  ::raise(sig);
  ::_exit(128 + sig);
}

StopSignalReader::StopSignalReader() {
  const sigset_t set = stop_signals_to_take();
  // Blocking comes before the descriptor is made, so a signal arriving in between stays pending
  // for it to read.
  if (::pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) return;
  fd_.reset(::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
  // Without the descriptor the signals would go unseen: leave them as they were.
  if (!fd_) ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

int StopSignalReader::received() {
  signalfd_siginfo info{};
  // Once a signal is read, later calls return it without reading again; with none pending the
  // non-blocking read fails and the result stays 0.
  if (received_ == 0 && fd_ && ::read(fd_.get(), &info, sizeof info) == sizeof info) {
    received_ = static_cast<int>(info.ssi_signo);
  }
  return received_;
}

}  // namespace orvane
