#pragma once
// A bounded pool of worker threads for work that must not run on the UI
// thread or the serial command worker: asynchronous commands, and blocking
// jobs (SSH sessions, deployment, downloads) that commands wait for.
//
// Threads are started on demand, up to `max_threads`; jobs beyond that wait
// in a queue of at most `max_queued`. A job that cannot be taken (queue full,
// no thread could be started, pool shut down) is refused with a text, so the
// caller answers its call with an error instead of losing it. The threads
// start with the stop signals blocked (util/stop_signals.h), so a SIGTERM
// never ends a job's poll with EINTR.
//
// Owner: whoever constructs the pool (DesktopState's Workers). `shutdown`
// refuses new jobs, drops those still queued, waits for the running ones up
// to a deadline and joins their threads; a thread still running then is
// detached and reported, so the owner can end the process without tearing
// down what the job still uses. Every method is safe from any thread, except
// that a job must not shut down its own pool.
#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <string>

namespace orvane {

class TaskPool {
 public:
  using Clock = std::chrono::steady_clock;

  TaskPool(std::string name, size_t max_threads, size_t max_queued);
  ~TaskPool();  // shutdown with kDefaultShutdownBound
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // Runs `job` on a pool thread. Fails with a text naming the pool when the
  // job cannot be taken.
  std::expected<void, std::string> post(std::move_only_function<void()> job);

  // Refuses new jobs and drops those still queued, without waiting for the
  // running ones; `shutdown` does the rest. Called first at program shutdown,
  // so no queued call starts while the running ones are being stopped.
  void close();

  // See the header comment. True when every thread ended and was joined.
  bool shutdown(Clock::time_point deadline);

  // Threads started and not yet joined; for tests and diagnostics.
  size_t thread_count() const;

  static constexpr std::chrono::seconds kDefaultShutdownBound{5};

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

}  // namespace orvane
