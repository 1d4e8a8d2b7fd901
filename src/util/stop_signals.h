#pragma once
// SIGTERM, SIGINT and SIGHUP: a logout, `kill`, a service manager or Ctrl-C
// asking the program to end. Both the desktop program and orvane-dev-invoke
// take them as closing the window: calls under way are cancelled and
// answered, terminals and tunnels stopped, partial files removed, and then
// the process ends by the signal that came, as its caller expects.
//
// How a signal arrives matters to every other thread: a signal that runs a
// handler in a thread ends a poll() of that thread with EINTR, which most
// socket loops would take for a failed connection. So no thread the program
// starts for its own work ever takes one:
//   - the program's worker threads (the task pools, the long-lived thread
//     registry, SSH connections, timers) are started through
//     with_stop_signals_blocked, so they begin with these signals blocked;
//   - orvane-dev-invoke blocks them before any thread exists (every thread
//     inherits the mask) and reads them from a StopSignalReader;
//   - the desktop program leaves them unblocked in its UI thread, where
//     GLib's signal source takes them (src/platform/gtk_app.cc). The processes
//     that thread starts (WebKit's, the desktop's URL handlers) inherit its
//     mask, so they start with nothing blocked, as they would from a shell.
// In the desktop program every child starts with them unblocked, whichever
// thread starts it (children_unblock_stop_signals.cc); elsewhere a child
// started from a worker thread must unblock them itself
// (local_service_process.cc does).
//
// A stop signal whose action is "ignore" when the process starts stays
// ignored: nohup starts a program so, and a shell its background jobs with
// SIGINT so.
#include <signal.h>

#include <utility>

#include "util/unique_fd.h"

namespace orvane {

inline constexpr int kStopSignals[] = {SIGTERM, SIGINT, SIGHUP};

// The stop signals as a set, for sigprocmask and friends.
sigset_t stop_signal_set();

// The stop signals to take: those whose action is not "ignore" now. Call it
// before anything installs a handler for them.
sigset_t stop_signals_to_take();

// Blocks the stop signals in the calling thread while it lives and restores
// the thread's mask after. A thread started meanwhile begins with them
// blocked.
class StopSignalsBlocked {
 public:
  StopSignalsBlocked();
  ~StopSignalsBlocked();
  StopSignalsBlocked(const StopSignalsBlocked&) = delete;
  StopSignalsBlocked& operator=(const StopSignalsBlocked&) = delete;

 private:
  sigset_t previous_;
};

// Runs `start` (which starts a thread and returns its handle) with the stop
// signals blocked in the calling thread, so the new thread never takes one.
template <class Start>
auto with_stop_signals_blocked(Start&& start) {
  StopSignalsBlocked blocked;
  return std::forward<Start>(start)();
}

// Unblocks the stop signals in the calling thread (a parent may have left
// them blocked in the mask it handed down).
void unblock_stop_signals();

// Ends the process by `sig` as the signal's default action does: the caller
// (a shell, a service manager) sees that the process ended by it. Output in
// stdio buffers is flushed first; nothing else runs (no exit handlers, no
// destructors). Falls back to _exit(128 + sig) should the process survive.
[[noreturn]] void end_by_signal(int sig);

// orvane-dev-invoke's way of taking the stop signals (those to take): blocks
// them in the calling thread, which must be the only one, and reads them
// from a descriptor that its owner polls beside its other waits.
class StopSignalReader {
 public:
  StopSignalReader();

  // Readable once a stop signal is pending; -1 when no descriptor could be
  // made (the signals were then left unblocked: they end the process at once).
  int fd() const { return fd_.get(); }

  // The first stop signal read, 0 while none has come; read one at a time,
  // as soon as the owner looks. Never blocks. The kernel keeps no order
  // among pending standard signals: two that both arrive before the owner
  // looks (`kill -TERM; kill -INT` from a shell) are read lowest number
  // first (SIGHUP, SIGINT, SIGTERM).
  int received();

 private:
  UniqueFd fd_;
  int received_ = 0;
};

}  // namespace orvane
