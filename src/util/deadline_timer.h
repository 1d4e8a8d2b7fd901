#pragma once
// A one-shot timer owned by the code that made it: when the deadline comes
// before the timer is destroyed, it runs a callback on a thread of its own.
// For bounding a blocking call that only another thread can end (a request
// on a connection that waits for a frozen link ends when the connection is
// shut down).
//
// The deadline is fixed, or it may move while the timer runs: the timer then
// asks for it again at the times the last answer names, and at the deadline
// itself before it runs the callback.
//
// Threading: the callback, and the look at a moving deadline, run on the
// timer's thread, the callback at most once. The destructor stops the timer
// and joins its thread, waiting for a look or a callback that has already
// begun; after it returns neither runs again, so both may use whatever the
// owner keeps alive until then.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include "util/stop_signals.h"

namespace orvane {

class DeadlineTimer {
 public:
  using Clock = std::chrono::steady_clock;

  // A moving deadline as it stands at one look, and when to look again
  // before it (nullopt: only at the deadline).
  struct Look {
    Clock::time_point due;
    std::optional<Clock::time_point> again;
  };

  DeadlineTimer(Clock::time_point deadline, std::function<void()> on_due)
      : DeadlineTimer([deadline] { return Look{deadline, std::nullopt}; }, std::move(on_due)) {}

  // `look` gives the deadline; on_due runs once a deadline it gave has come
  // and a look at that moment gives none later.
  DeadlineTimer(std::function<Look()> look, std::function<void()> on_due)
      : thread_(with_stop_signals_blocked([&] {
          return std::jthread([look = std::move(look), on_due = std::move(on_due)](std::stop_token stopped) {
            std::mutex mu;
            std::condition_variable_any cv;
            std::unique_lock lock(mu);
            while (!stopped.stop_requested()) {
              const Look l = look();
              if (Clock::now() >= l.due) {
                on_due();
                return;
              }
              const auto wake = l.again ? std::min(*l.again, l.due) : l.due;
              // Nothing notifies cv: only the time or the destructor's stop
              // request end the wait.
              cv.wait_until(lock, stopped, wake, [] { return false; });
            }
          });
        })) {}
  DeadlineTimer(const DeadlineTimer&) = delete;
  DeadlineTimer& operator=(const DeadlineTimer&) = delete;

 private:
  std::jthread thread_;  // asks its thread to stop and joins it on destruction
};

}  // namespace orvane
