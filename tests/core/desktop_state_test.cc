/*
 * Checks that each DesktopState field sits behind its own lock, which is poisoned when an
 * exception leaves a scope holding its guard. From then on lock() returns an error naming the
 * field, while the other fields still lock.
 */
#include "core/desktop_state.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace orvane {
namespace {

TEST(DesktopState, StartsEmptyAndPoisonsAfterAFailedUpdate) {
  DesktopState state;
  {
    // The braces release this guard before the next lock() on the same field.
    auto tunnels = state.tunnels.lock();
    ASSERT_TRUE(tunnels);
    EXPECT_TRUE((*tunnels)->empty());
    (*tunnels)->emplace(8080, TunnelEntry{});
  }
  try {
    auto tunnels = state.tunnels.lock();
    (*tunnels)->erase(8080);
    // Unwinding destroys the guard, and that is what poisons the lock; the half-made change is no
    // longer reachable.
    throw std::runtime_error("failed half way");
  } catch (const std::runtime_error&) {
  }
  auto again = state.tunnels.lock();
  ASSERT_FALSE(again);
  EXPECT_EQ(display_desktop_error(again.error()), "desktop tunnels state lock poisoned");

  // The other fields have locks of their own.
  EXPECT_TRUE(state.ssh_terminals.lock());
  EXPECT_TRUE(state.service_proxy.lock());
}

TEST(DesktopState, PoisonedTextsNameTheirField) {
  DesktopState state;
  auto poison = [](auto& lock) {
    try {
      auto g = lock.lock();
      // Throwing an int shows that poisoning does not depend on a std::exception.
      throw 1;
    } catch (int) {
    }
  };
  poison(state.service_proxy);
  poison(state.ssh_terminals);
  EXPECT_EQ(state.service_proxy.lock().error().text(), "desktop service proxy state lock poisoned");
  EXPECT_EQ(state.ssh_terminals.lock().error().text(), "desktop ssh terminal state lock poisoned");
}

}  // namespace
}  // namespace orvane
