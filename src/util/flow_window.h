#pragma once
// What a producer has handed on and its consumer has not taken yet, bounded
// in bytes, as SSH's channel window bounds what a server may send: the
// producer looks at has_room() before it makes more, counts what it hands on
// with take(), and while there is no room sleeps in poll() on wake_fd()
// beside its other descriptors; whoever learns that the consumer has taken
// bytes gives them back, on any thread, which wakes the producer once there
// is room again.
//
// The producer alone calls take(), clear_wake() and has_room(); give_back()
// may come from any thread, also after the producer has ended (hold the
// window in a shared_ptr for that).
#include <atomic>
#include <cstddef>

#include "util/wake_fd.h"

namespace orvane {

class FlowWindow {
 public:
  explicit FlowWindow(size_t bound) : bound_(bound) {}

  // False when the system gave no descriptor for the wake-up (error() says why).
  bool valid() const { return wake_.valid(); }
  int error() const { return wake_.error(); }

  // Whether the consumer holds less than the bound: one more hand-over may
  // go out (and may overshoot the bound by its own size).
  bool has_room() const { return in_flight_.load() < bound_; }
  size_t in_flight() const { return in_flight_.load(); }
  size_t bound() const { return bound_; }

  void take(size_t bytes) { in_flight_.fetch_add(bytes); }
  // The consumer has taken `bytes` of what was handed on. Wakes the
  // producer when this makes room.
  void give_back(size_t bytes) {
    const size_t before = in_flight_.fetch_sub(bytes);
    if (before >= bound_ && before - bytes < bound_) wake_.signal();
  }

  // Readable from the give_back() that made room until clear_wake().
  int wake_fd() const { return wake_.fd(); }
  // Call before has_room(): room made after this call wakes the next poll.
  void clear_wake() const { wake_.clear(); }

 private:
  const size_t bound_;
  std::atomic<size_t> in_flight_{0};
  WakeFd wake_;
};

}  // namespace orvane
