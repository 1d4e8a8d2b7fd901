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

using Waiting = std::future<std::optional<FirstContactTurn>>;

Waiting await_in_thread(uint16_t port, std::chrono::milliseconds bound, std::stop_token stop = {}) {
  return std::async(std::launch::async, [=] { return await_first_contact("127.0.0.1", port, bound, stop); });
}

// Still waiting: it has not come back within a while. (It cannot have come
// back too early by chance: nothing else lets it go.)
bool still_waiting(Waiting& f) { return f.wait_for(200ms) == std::future_status::timeout; }

bool back(Waiting& f) { return f.wait_for(0s) == std::future_status::ready; }

// What a wait gave: "holds" (this connection makes first contact), "alone"
// (it goes on without holding the host) or "stopped".
std::string outcome(const std::optional<FirstContactTurn>& turn) {
  return !turn ? "stopped" : turn->holds() ? "holds" : "alone";
}

// The turn a waiting connection gets once it is back; "not back" as the
// outcome when it does not come back within the state bound.
std::optional<FirstContactTurn> once_back(Waiting& f, std::string& outcome_text) {
  if (f.wait_for(kLong) != std::future_status::ready) {
    outcome_text = "not back";
    return std::nullopt;
  }
  auto turn = f.get();
  outcome_text = outcome(turn);
  return turn;
}

TEST(FirstContact, TheFirstToAnUnlistedHostHoldsItUntilItsKeyIsRecorded) {
  TempHome home;
  const auto key = parse_public_key(read_file(kSshFixtures / "key_a.pub"));
  auto first = await_first_contact("127.0.0.1", 2222, kLong, {});
  EXPECT_EQ(outcome(first), "holds");
  // Another port is another host.
  auto other_port = await_first_contact("127.0.0.1", 2223, kLong, {});
  EXPECT_EQ(outcome(other_port), "holds");

  auto second = await_in_thread(2222, kLong);
  ASSERT_TRUE(still_waiting(second));
  ASSERT_TRUE(check_known_host("127.0.0.1", 2222, key.type, key.blob).has_value());
  first->release();
  // Listed now: the second goes on at once, holding nothing, and so does
  // every later one, while the other port is still held.
  std::string second_outcome;
  auto second_turn = once_back(second, second_outcome);
  EXPECT_EQ(second_outcome, "alone");
  EXPECT_EQ(outcome(await_first_contact("127.0.0.1", 2222, kLong, {})), "alone");
}

TEST(FirstContact, WhenTheFirstFailsTheNextMakesFirstContact) {
  TempHome home;
  auto first = await_first_contact("127.0.0.1", 2222, kLong, {});
  ASSERT_EQ(outcome(first), "holds");
  auto second = await_in_thread(2222, kLong);
  auto third = await_in_thread(2222, kLong);
  ASSERT_TRUE(still_waiting(second));
  {
    FirstContactTurn gone = std::move(*first);  // dropped without a key recorded
  }
  // Exactly one of the two takes the host over; the other waits for it.
  ASSERT_TRUE(testing::wait_until([&] { return back(second) || back(third); }));
  Waiting& next = back(second) ? second : third;
  Waiting& waiting = back(second) ? third : second;
  std::string text;
  auto taken = once_back(next, text);
  EXPECT_EQ(text, "holds");
  ASSERT_TRUE(still_waiting(waiting));
  if (taken) taken->release();
  auto last = once_back(waiting, text);
  EXPECT_EQ(text, "holds");
}

TEST(FirstContact, AWaitEndsAtItsBoundOrAtAStop) {
  TempHome home;
  auto first = await_first_contact("127.0.0.1", 2222, kLong, {});
  ASSERT_EQ(outcome(first), "holds");

  // The first hangs: after its bound the next goes on alone.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(outcome(await_first_contact("127.0.0.1", 2222, 300ms, {})), "alone");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);

  // A stop ends the wait long before the bound, and one requested before
  // the call ends it at once.
  std::stop_source stop;
  auto stopped = await_in_thread(2222, std::chrono::hours(1), stop.get_token());
  ASSERT_TRUE(still_waiting(stopped));
  stop.request_stop();
  std::string text;
  once_back(stopped, text);
  EXPECT_EQ(text, "stopped");
  EXPECT_EQ(outcome(await_first_contact("127.0.0.1", 2222, std::chrono::hours(1), stop.get_token())), "stopped");
  // Nor does a stopped one take over an unlisted host that nobody holds.
  first->release();
  EXPECT_EQ(outcome(await_first_contact("127.0.0.1", 2222, kLong, stop.get_token())), "stopped");
}

}  // namespace
}  // namespace orvane::ssh
