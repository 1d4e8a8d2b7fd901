#pragma once
// Waiting for a state that another thread brings about, instead of sleeping
// for a time that is long enough only on an idle machine.
#include <chrono>
#include <thread>

namespace orvane::testing {

// Far longer than any state of a passing test takes to appear, even on a
// machine loaded with other work; it only keeps a failing test from hanging.
inline constexpr std::chrono::seconds kStateBound{30};

// Checks `reached` every few milliseconds until it holds (true) or `bound`
// has passed (false).
template <class Predicate>
bool wait_until(Predicate&& reached, std::chrono::milliseconds bound = kStateBound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!reached()) {
    if (std::chrono::steady_clock::now() >= deadline) return reached();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace orvane::testing
