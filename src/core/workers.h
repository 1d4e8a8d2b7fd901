#pragma once
// Every thread the program's commands start, under one owner. DesktopState
// holds the one Workers of the program; the program and orvane-dev-invoke
// call `shutdown` before the Host and the state go away, so no thread outlives
// what it uses:
//   - `serial`: synchronous command bodies, one after another in call order
//     (off the UI thread, so a slow file call never freezes it);
//   - `log`: the page's log lines, in call order, never behind `serial`;
//   - `keyring`: the credential store's calls, in call order, never holding
//     up `serial` (a store may not answer for as long as it likes);
//   - `tasks`: asynchronous command bodies (one job per call), and the
//     synchronous ones that wait on a network peer (CommandKind::Parallel);
//   - `blocking`: long blocking work a command waits for (run_blocking);
//   - `threads`: long-lived threads with a stop function (terminals, tunnels,
//     the service proxy, start-up timers).
#include <chrono>
#include <stop_token>

#include "core/task_pool.h"
#include "core/thread_registry.h"

namespace orvane {

struct Workers {
  // Asynchronous commands wait on SSH and HTTP peers for seconds to minutes;
  // 64 at once is far beyond what one person's clicks start, and a page that
  // floods the bridge gets errors instead of thousands of threads.
  static constexpr size_t kMaxTaskThreads = 64;
  static constexpr size_t kMaxBlockingThreads = 128;
  static constexpr size_t kMaxQueuedJobs = 4096;

  TaskPool serial{"serial command worker", 1, kMaxQueuedJobs};
  TaskPool log{"log writer", 1, kMaxQueuedJobs};
  TaskPool keyring{"keyring worker", 1, kMaxQueuedJobs};
  TaskPool tasks{"command task pool", kMaxTaskThreads, kMaxQueuedJobs};
  TaskPool blocking{"blocking task pool", kMaxBlockingThreads, kMaxQueuedJobs};
  ThreadRegistry threads;
  // Requested first at shutdown; command bodies see its token
  // (CommandContext::stop) and end their waits on peers with it.
  std::stop_source calls_stop;

  // Closes the pools first, so a queued call is answered as dropped instead
  // of starting once the one before it sees the stop; then stops the
  // long-lived threads (commands may wait on them) and lets running commands
  // and blocking jobs end, all within one deadline. True when every thread
  // was joined.
  bool shutdown(std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    serial.close();
    log.close();
    keyring.close();
    tasks.close();
    blocking.close();
    calls_stop.request_stop();
    const bool threads_done = threads.shutdown(deadline);
    const bool serial_done = serial.shutdown(deadline);
    const bool log_done = log.shutdown(deadline);
    const bool keyring_done = keyring.shutdown(deadline);
    const bool tasks_done = tasks.shutdown(deadline);
    const bool blocking_done = blocking.shutdown(deadline);
    return threads_done && serial_done && log_done && keyring_done && tasks_done && blocking_done;
  }
};

}  // namespace orvane
