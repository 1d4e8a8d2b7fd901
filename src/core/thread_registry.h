#pragma once
// The owner of the program's long-lived threads: one per SSH terminal, per
// tunnel listener and connection, the service proxy, and short timers of the
// start-up. Each thread is registered with a stop function that tells it to
// end (set its stop flag, close its queue); the registry joins threads that
// have ended whenever a new one starts, and at shutdown stops them all and
// joins them within a bound. The threads start with the stop signals
// blocked (util/stop_signals.h), so a SIGTERM never ends their polls with
// EINTR.
//
// A thread that is still running at the shutdown deadline is detached and
// reported (false), so the owner can end the process instead of destroying
// what that thread still uses. Safe to call from any thread; a registered
// thread must not call `shutdown`.
#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>

namespace orvane {

class ThreadRegistry {
 public:
  using Clock = std::chrono::steady_clock;

  explicit ThreadRegistry(size_t max_threads = kDefaultMaxThreads);
  ~ThreadRegistry();  // shutdown with kDefaultShutdownBound
  ThreadRegistry(const ThreadRegistry&) = delete;
  ThreadRegistry& operator=(const ThreadRegistry&) = delete;

  // Starts `body` on a thread of its own named `name`. `stop` is called (from
  // the shutting-down thread) to ask it to end; `body`'s stop token is
  // requested at the same moment, for bodies that wait on it. Fails with a
  // text when the registry is shut down, full, or no thread could be started;
  // `body` then never runs.
  std::expected<void, std::string> spawn(std::string name, std::move_only_function<void(std::stop_token)> body,
                                         std::function<void()> stop = {});

  // Stops every thread, waits for them until `deadline` and joins them. True
  // when all were joined. Later spawns fail.
  bool shutdown(Clock::time_point deadline);

  // Threads registered and not yet joined.
  size_t size() const;

  static constexpr size_t kDefaultMaxThreads = 1024;
  static constexpr std::chrono::seconds kDefaultShutdownBound{5};

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

// Sleeps for `duration` unless `token` is stopped first; true when the whole
// duration passed.
bool sleep_unless_stopped(std::stop_token token, std::chrono::milliseconds duration);

}  // namespace orvane
