#pragma once
// A one-shot timer owned by the code that made it: when the deadline comes
// before the timer is destroyed, it runs a callback on a thread of its own.
// For bounding a blocking call that only another thread can end (a request
// on a connection that waits for a frozen link ends when the connection is
// shut down).
//
// Threading: the callback runs on the timer's thread, at most once. The
// destructor stops the timer and joins its thread, waiting for a callback
// that has already begun; after it returns the callback never runs, so the
// callback may use whatever the owner keeps alive until then.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>

#include "util/stop_signals.h"

namespace orvane {

class DeadlineTimer {
 public:
  DeadlineTimer(std::chrono::steady_clock::time_point deadline, std::function<void()> on_due)
      : thread_(with_stop_signals_blocked([&] {
          return std::jthread([deadline, on_due = std::move(on_due)](std::stop_token stopped) {
            std::mutex mu;
            std::condition_variable_any cv;
            std::unique_lock lock(mu);
            // Nothing notifies cv: only the deadline or the destructor's stop
            // request end the wait.
            cv.wait_until(lock, stopped, deadline, [] { return false; });
            if (!stopped.stop_requested()) on_due();
          });
        })) {}
  DeadlineTimer(const DeadlineTimer&) = delete;
  DeadlineTimer& operator=(const DeadlineTimer&) = delete;

 private:
  std::jthread thread_;  // asks its thread to stop and joins it on destruction
};

}  // namespace orvane
