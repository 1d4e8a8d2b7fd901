#include "platform/event_hub.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace orvane::platform {
namespace {

std::vector<std::string> windows_of(const std::vector<EventDelivery>& deliveries) {
  std::vector<std::string> out;
  for (const auto& d : deliveries) out.push_back(d.window);
  return out;
}

std::vector<Json> payloads_of(const std::vector<EventDelivery>& deliveries) {
  std::vector<Json> out;
  for (const auto& d : deliveries) out.push_back(d.payload);
  return out;
}

TEST(EventHub, EventsBeforeTheFirstListenerWaitAndArriveInOrder) {
  EventHub hub;
  EXPECT_TRUE(hub.emit("orvane-dev-deep-link", Json::array({"orvane-dev://a"})).empty());
  EXPECT_TRUE(hub.emit("desktop-log", "line 1").empty());
  EXPECT_TRUE(hub.emit("orvane-dev-deep-link", Json::array({"orvane-dev://b"})).empty());

  // Only the events of the subscribed name are handed over, oldest first.
  const auto due = hub.listen("main", "orvane-dev-deep-link", 1);
  EXPECT_EQ(windows_of(due), (std::vector<std::string>{"main", "main"}));
  EXPECT_EQ(payloads_of(due), (std::vector<Json>{Json::array({"orvane-dev://a"}), Json::array({"orvane-dev://b"})}));
  EXPECT_EQ(hub.pending_count("orvane-dev-deep-link"), 0u);
  EXPECT_EQ(hub.pending_count("desktop-log"), 1u);

  // Once handed over they are gone: a second subscriber gets only new events.
  EXPECT_TRUE(hub.listen("main", "orvane-dev-deep-link", 2).empty());
  const auto live = hub.emit("orvane-dev-deep-link", Json::array({"orvane-dev://c"}));
  EXPECT_EQ(windows_of(live), std::vector<std::string>{"main"}) << "one delivery per window, not per handler";
}

TEST(EventHub, LiveEventsGoToEveryListeningWindowAndNowhereElse) {
  EventHub hub;
  hub.listen("main", "desktop-log", 1);
  hub.listen("remote-a", "desktop-log", 1);
  hub.listen("remote-b", "ssh-terminal-output", 1);
  EXPECT_EQ(windows_of(hub.emit("desktop-log", "x")), (std::vector<std::string>{"main", "remote-a"}));
  EXPECT_EQ(hub.pending_count("desktop-log"), 0u);
}

TEST(EventHub, WithoutListenersAgainEventsWaitAgain) {
  struct Case {
    const char* name;
    std::function<void(EventHub&)> drop;
  };
  const Case kCases[] = {
      {"unlisten", [](EventHub& h) { h.unlisten("main", "desktop-log", 7); }},
      {"page replaced", [](EventHub& h) { h.forget_window("main"); }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EventHub hub;
    hub.listen("main", "desktop-log", 7);
    c.drop(hub);
    EXPECT_FALSE(hub.has_listener("main", "desktop-log"));
    EXPECT_TRUE(hub.emit("desktop-log", "while reloading").empty());
    EXPECT_EQ(payloads_of(hub.listen("main", "desktop-log", 1)), std::vector<Json>{"while reloading"});
  }
}

TEST(EventHub, UnlistenRemovesOnlyTheNamedHandler) {
  EventHub hub;
  hub.listen("main", "desktop-log", 1);
  hub.listen("main", "desktop-log", 2);
  hub.listen("remote-a", "desktop-log", 1);
  hub.unlisten("main", "desktop-log", 1);
  hub.unlisten("main", "ssh-terminal-output", 2);  // another name: no effect
  EXPECT_EQ(windows_of(hub.emit("desktop-log", "x")), (std::vector<std::string>{"main", "remote-a"}));
  hub.unlisten("main", "desktop-log", 2);
  EXPECT_EQ(windows_of(hub.emit("desktop-log", "y")), std::vector<std::string>{"remote-a"});
}

TEST(EventHub, WaitingEventsAreCappedDroppingTheOldest) {
  EventHub hub;
  for (size_t i = 0; i < kPendingEventsPerName + 3; ++i) hub.emit("desktop-log", i);
  EXPECT_EQ(hub.pending_count("desktop-log"), kPendingEventsPerName);
  const auto due = hub.listen("main", "desktop-log", 1);
  ASSERT_EQ(due.size(), kPendingEventsPerName);
  EXPECT_EQ(due.front().payload, 3);
  EXPECT_EQ(due.back().payload, kPendingEventsPerName + 2);
}

// A paced event's producer waits until the event is handled: it is kept
// while no page listens, however many there are (their producer bounds
// them), and counts as taken only once every delivery of it has been let go.
TEST(EventHub, PacedEventsAreKeptWithoutACapAndTakenOnceEveryDeliveryIsLetGo) {
  EventHub hub;
  size_t taken = 0;
  auto paced = [&taken] { return std::make_shared<const PacedReceipt>([&taken] { ++taken; }); };
  const size_t kPaced = kPendingEventsPerName + 10;
  for (size_t i = 0; i < kPaced; ++i) EXPECT_TRUE(hub.emit("ssh-terminal-output", i, paced()).empty());
  // Unpaced events of the name still lose their oldest past the cap, and
  // never a paced one.
  for (size_t i = 0; i <= kPendingEventsPerName; ++i) hub.emit("ssh-terminal-output", "u" + std::to_string(i));
  EXPECT_EQ(hub.pending_count("ssh-terminal-output"), kPaced + kPendingEventsPerName);
  EXPECT_EQ(taken, 0u);

  auto due = hub.listen("main", "ssh-terminal-output", 1);
  ASSERT_EQ(due.size(), kPaced + kPendingEventsPerName);
  EXPECT_EQ(due.front().payload, 0);
  EXPECT_EQ(due[kPaced - 1].payload, kPaced - 1);
  EXPECT_EQ(due[kPaced].payload, "u1");
  EXPECT_EQ(taken, 0u) << "handed to the page, not handled yet";
  due.clear();
  EXPECT_EQ(taken, kPaced);

  hub.listen("remote-a", "ssh-terminal-output", 1);
  auto live = hub.emit("ssh-terminal-output", "x", paced());
  ASSERT_EQ(windows_of(live), (std::vector<std::string>{"main", "remote-a"}));
  live.pop_back();
  EXPECT_EQ(taken, kPaced) << "one page has not handled it yet";
  live.clear();
  EXPECT_EQ(taken, kPaced + 1);
}

// What a page owes paced events it was handed: released when it handles
// them, and all at once when it goes (a reload, a navigation, its window
// closed), never for another window's page and never twice. "x" went to both
// windows (one receipt, taken once both let go of it), "y" to the main one.
TEST(EventHub, HeldPacedDeliveriesGoWhenHandledOrWithTheirPage) {
  struct Case {
    const char* name;
    // "handled <window>-<event>" (the page's answer) or "forget <window>";
    // after each, how often "x" and "y" were taken.
    std::vector<std::pair<std::string, std::pair<int, int>>> steps;
  };
  const Case cases[] = {
      {"each page handles its own",
       {{"handled main-x", {0, 0}}, {"handled main-y", {0, 1}}, {"handled remote-x", {1, 1}}}},
      {"the main page reloads with both on their way, WebKit answers later",
       {{"forget main", {0, 1}}, {"handled main-x", {0, 1}}, {"handled main-y", {0, 1}},
        {"handled remote-x", {1, 1}}}},
      {"both windows' pages go",
       {{"forget remote", {0, 0}}, {"forget main", {1, 1}}, {"handled remote-x", {1, 1}}}},
      {"a window with nothing held goes, then the others",
       {{"forget other", {0, 0}}, {"handled main-y", {0, 1}}, {"forget main", {0, 1}}, {"forget remote", {1, 1}}}},
      {"an answer twice counts once", {{"handled main-y", {0, 1}}, {"handled main-y", {0, 1}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EventHub hub;
    int taken_x = 0;
    int taken_y = 0;
    hub.listen("main", "out", 1);
    hub.listen("remote", "out", 1);
    std::map<std::string, uint64_t> ids;
    {
      auto x = hub.emit("out", "x", std::make_shared<const PacedReceipt>([&] { ++taken_x; }));
      ASSERT_EQ(windows_of(x), (std::vector<std::string>{"main", "remote"}));
      for (auto& d : x) ids[d.window + "-x"] = hub.hold(d.window, std::move(d.receipt));
      hub.unlisten("remote", "out", 1);
      auto y = hub.emit("out", "y", std::make_shared<const PacedReceipt>([&] { ++taken_y; }));
      ASSERT_EQ(windows_of(y), (std::vector<std::string>{"main"}));
      ids["main-y"] = hub.hold("main", std::move(y[0].receipt));
    }
    EXPECT_EQ(hub.held_count("main"), 2u);
    EXPECT_EQ(hub.held_count("remote"), 1u);
    for (const auto& [step, taken] : c.steps) {
      SCOPED_TRACE(step);
      if (step.starts_with("handled ")) {
        hub.handled(ids.at(step.substr(8)));
      } else {
        const std::string window = step.substr(7);
        hub.forget_window(window);
        EXPECT_EQ(hub.held_count(window), 0u);
      }
      EXPECT_EQ(std::make_pair(taken_x, taken_y), taken);
    }
  }
}

}  // namespace
}  // namespace orvane::platform
