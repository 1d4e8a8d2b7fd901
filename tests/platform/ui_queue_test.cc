#include "platform/ui_queue.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace orvane::platform {
namespace {

// Runs the default main context until `done` holds (or a generous limit).
void run_loop_until(const std::function<bool()>& done) {
  const gint64 limit = g_get_monotonic_time() + 10 * G_USEC_PER_SEC;
  while (!done() && g_get_monotonic_time() < limit) g_main_context_iteration(nullptr, TRUE);
}

TEST(UiQueue, JobsRunOnTheUiThreadInPostingOrder) {
  UiQueue queue;
  constexpr int kThreads = 4;
  constexpr int kJobs = 500;
  std::vector<std::vector<int>> seen(kThreads);
  std::vector<int> arrival;  // thread index per job, in running order
  std::atomic<bool> off_thread{false};
  const auto ui = std::this_thread::get_id();
  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; ++t) {
    posters.emplace_back([&, t] {
      for (int i = 0; i < kJobs; ++i) {
        queue.post([&, t, i] {
          if (std::this_thread::get_id() != ui) off_thread = true;
          seen[t].push_back(i);
          arrival.push_back(t);
        });
      }
    });
  }
  for (auto& p : posters) p.join();
  // A job posted after all of the above, from the UI thread itself, runs last.
  queue.post([&] { arrival.push_back(-1); });
  run_loop_until([&] { return arrival.size() == kThreads * kJobs + 1; });

  EXPECT_FALSE(off_thread);
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(seen[t].size(), static_cast<size_t>(kJobs));
    for (int i = 0; i < kJobs; ++i) ASSERT_EQ(seen[t][i], i) << "thread " << t;
  }
  EXPECT_EQ(arrival.back(), -1);
}

TEST(UiQueue, CallWaitsForItsResultFromAnyThread) {
  UiQueue queue;
  const auto ui = std::this_thread::get_id();
  EXPECT_EQ(queue.call([] { return 7; }), 7) << "inline on the UI thread";

  std::atomic<bool> ran{false};
  std::thread::id ran_on;
  int result = 0;
  std::thread worker([&] {
    result = queue.call([&] {
      ran_on = std::this_thread::get_id();
      ran = true;
      return 42;
    });
  });
  // The job runs inside the loop; the worker then returns on its own.
  run_loop_until([&] { return ran.load(); });
  worker.join();
  EXPECT_EQ(result, 42);
  EXPECT_EQ(ran_on, ui);
}

// A backlog runs over several turns of the main loop, so that the loop's
// other sources (the stop signals, the window's own events, the page's
// answers) get their turn before it ends, not after all of it.
TEST(UiQueue, ABacklogLeavesTheLoopToItsOtherSourcesBetweenTurns) {
  UiQueue queue;
  constexpr int kJobs = 400;
  int ran = 0;
  for (int i = 0; i < kJobs; ++i) {
    queue.post([&ran] {
      ++ran;
      const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1);
      while (std::chrono::steady_clock::now() < until) {
      }
    });
  }
  // Ready at once, at the priority of the signal source and of GDK's events.
  struct Other {
    const int* ran;
    int ran_before = -1;
  } other{&ran};
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) {
        auto* o = static_cast<Other*>(data);
        o->ran_before = *o->ran;
        return G_SOURCE_REMOVE;
      },
      &other, nullptr);
  run_loop_until([&] { return ran == kJobs; });

  EXPECT_EQ(ran, kJobs);
  ASSERT_GE(other.ran_before, 0) << "the other source never ran";
  EXPECT_LT(other.ran_before, kJobs / 2);
}

}  // namespace
}  // namespace orvane::platform
