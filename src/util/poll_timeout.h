#pragma once
// The time-out argument of poll() for a wait that must end by a deadline.
#include <chrono>
#include <climits>

namespace orvane {

// Milliseconds from `now` until `deadline`, rounded up so that the wait does
// not end just before the deadline and come straight back; 0 once it has
// passed; at most INT_MAX (a deadline of time_point::max() waits that long).
inline int poll_timeout_ms(std::chrono::steady_clock::time_point deadline,
                           std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now()) {
  if (deadline <= now) return 0;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
  return left.count() > INT_MAX ? INT_MAX : static_cast<int>(left.count());
}

}  // namespace orvane
