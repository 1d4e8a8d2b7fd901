// Who makes first contact with a host, and how long the others wait for it,
// against a throw-away ~/.ssh; no server.
#include "ssh/first_contact.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <stop_token>

#include "ssh/known_hosts.h"
#include "ssh_test_util.h"
#include "support/temp_home.h"
#include "support/wait_until.h"

namespace orvane::ssh {
namespace {

using namespace std::chrono_literals;
using testing::kSshFixtures;
using testing::parse_public_key;
using testing::read_file;
using testing::TempHome;

constexpr auto kLong = std::chrono::milliseconds(testing::kStateBound);

std::future<std::optional<FirstContactTurn>> await_in_thread(uint16_t port, std::chrono::milliseconds bound,
                                                             std::stop_token stop = {}) {
  return std::async(std::launch::async, [=] { return await_first_contact("127.0.0.1", port, bound, stop); });
}

// Still waiting: it has not come back within a while. (It cannot have come
// back too early by chance: nothing else lets it go.)
template <class T>
bool still_waiting(std::future<T>& f) {
  return f.wait_for(200ms) == std::future_status::timeout;
}

TEST(FirstContact, TheFirstToAnUnlistedHostHoldsItUntilItsKeyIsRecorded) {
  TempHome home;
  const auto key = parse_public_key(read_file(kSshFixtures / "key_a.pub"));
  auto first = await_first_contact("127.0.0.1", 2222, kLong, {});
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(first->holds());

  // Another port is another host.
  auto other_port = await_first_contact("127.0.0.1", 2223, kLong, {});
  ASSERT_TRUE(other_port.has_value());
  EXPECT_TRUE(other_port->holds());

  auto second = await_in_thread(2222, kLong);
  ASSERT_TRUE(still_waiting(second));
  ASSERT_TRUE(check_known_host("127.0.0.1", 2222, key.type, key.blob).has_value());
  first->release();
  // Listed now: the second goes on at once, holding nothing.
  ASSERT_EQ(second.wait_for(kLong), std::future_status::ready);
  auto turn = second.get();
  ASSERT_TRUE(turn.has_value());
  EXPECT_FALSE(turn->holds());
  // And so does every later one, while the other port is still held.
  auto later = await_first_contact("127.0.0.1", 2222, kLong, {});
  ASSERT_TRUE(later.has_value());
  EXPECT_FALSE(later->holds());
}

TEST(FirstContact, WhenTheFirstFailsTheNextMakesFirstContact) {
  TempHome home;
  auto first = await_first_contact("127.0.0.1", 2222, kLong, {});
  ASSERT_TRUE(first.has_value() && first->holds());
  auto second = await_in_thread(2222, kLong);
  auto third = await_in_thread(2222, kLong);
  ASSERT_TRUE(still_waiting(second));
  {
    FirstContactTurn gone = std::move(*first);  // dropped without a key recorded
  }
  // Exactly one of the two takes the host over; the other waits for it.
  const auto ready = [](auto& f) { return f.wait_for(0s) == std::future_status::ready; };
  ASSERT_TRUE(testing::wait_until([&] { return ready(second) || ready(third); }));
  auto* next = ready(second) ? &second : &third;
  auto* waiting = next == &second ? &third : &second;
  auto taken = next->get();
  ASSERT_TRUE(taken.has_value());
  EXPECT_TRUE(taken->holds());
  ASSERT_TRUE(still_waiting(*waiting));
  taken->release();
  ASSERT_EQ(waiting->wait_for(kLong), std::future_status::ready);
  auto last = waiting->get();
  ASSERT_TRUE(last.has_value());
  EXPECT_TRUE(last->holds());
}

TEST(FirstContact, AWaitEndsAtItsBoundOrAtAStop) {
  TempHome home;
  auto first = await_first_contact("127.0.0.1", 2222, kLong, {});
  ASSERT_TRUE(first.has_value() && first->holds());

  // The first hangs: after its bound the next goes on alone.
  const auto start = std::chrono::steady_clock::now();
  auto alone = await_first_contact("127.0.0.1", 2222, 300ms, {});
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  ASSERT_TRUE(alone.has_value());
  EXPECT_FALSE(alone->holds());

  // A stop ends the wait long before the bound, and one requested before
  // the call ends it at once.
  std::stop_source stop;
  auto stopped = await_in_thread(2222, std::chrono::hours(1), stop.get_token());
  ASSERT_TRUE(still_waiting(stopped));
  stop.request_stop();
  ASSERT_EQ(stopped.wait_for(kLong), std::future_status::ready);
  EXPECT_FALSE(stopped.get().has_value());
  EXPECT_FALSE(await_first_contact("127.0.0.1", 2222, std::chrono::hours(1), stop.get_token()).has_value());
  // Nor does an unlisted host without a holder take the stopped one in.
  first->release();
  EXPECT_FALSE(await_first_contact("127.0.0.1", 2222, kLong, stop.get_token()).has_value());
}

}  // namespace
}  // namespace orvane::ssh
