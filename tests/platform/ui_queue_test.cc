#include "platform/ui_queue.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace orvane::platform {
namespace {

// Runs the default main context until `done` holds (or a generous limit).
void run_loop_until(const std::function<bool()>& done) {
  const gint64 limit = g_get_monotonic_time() + 10 * G_USEC_PER_SEC;
  while (!done() && g_get_monotonic_time() < limit) g_main_context_iteration(nullptr, TRUE);
}

// Posts `jobs` jobs that each count themselves in `ran` and then keep the
// UI thread busy for a millisecond: a backlog that lasts many turns.
void post_busy_jobs(UiQueue& queue, int jobs, int& ran) {
  for (int i = 0; i < jobs; ++i) {
    queue.post([&ran] {
      ++ran;
      const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1);
      while (std::chrono::steady_clock::now() < until) {
      }
    });
  }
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
  EXPECT_EQ(queue.call([] { return 7; }), std::optional<int>(7)) << "inline on the UI thread";

  std::atomic<bool> ran{false};
  std::thread::id ran_on;
  std::optional<int> result;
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
  EXPECT_EQ(result, std::optional<int>(42));
  EXPECT_EQ(ran_on, ui);
}

// Once the main loop has ended no job runs any more: a thread that waits
// for one, or calls later, returns at once, failed, where it used to wait
// for ever (and the program's shutdown waited out its bound for it).
TEST(UiQueue, OnceClosedCallsFailAtOnceAndNoJobRuns) {
  enum class When { kWaitingAtClose, kAfterClose, kOnUiThreadAfterClose };
  for (const When when : {When::kWaitingAtClose, When::kAfterClose, When::kOnUiThreadAfterClose}) {
    SCOPED_TRACE(static_cast<int>(when));
    UiQueue queue;
    std::atomic<bool> ran{false};
    const auto job = [&ran] {
      ran = true;
      return 1;
    };
    if (when == When::kOnUiThreadAfterClose) {
      queue.close();
      EXPECT_EQ(queue.call(job), std::nullopt);
      EXPECT_FALSE(ran);
      continue;
    }
    if (when == When::kAfterClose) queue.close();
    std::promise<std::optional<int>> answer;
    auto answered = answer.get_future();
    std::thread worker([&] { answer.set_value(queue.call(job)); });
    if (when == When::kWaitingAtClose) {
      // The job is queued (its source is ready) and the worker waits for it.
      const gint64 limit = g_get_monotonic_time() + 10 * G_USEC_PER_SEC;
      while (!g_main_context_pending(nullptr) && g_get_monotonic_time() < limit) std::this_thread::yield();
      ASSERT_TRUE(g_main_context_pending(nullptr));
      queue.close();
    }
    if (answered.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
      worker.detach();
      FAIL() << "the call still waits for a job that will never run";
    }
    worker.join();
    EXPECT_EQ(answered.get(), std::nullopt);
    // Nothing of the queue is left in the loop to run it later.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    EXPECT_FALSE(ran);
  }
}

// A job posted after the end is dropped on the spot: what it holds (a paced
// event's receipt) is let go at once, not kept for a loop that never turns.
TEST(UiQueue, APostAfterCloseDropsTheJobAtOnce) {
  UiQueue queue;
  auto held = std::make_shared<int>(0);
  std::weak_ptr<int> watch = held;
  EXPECT_TRUE(queue.post([] {}));
  queue.close();
  EXPECT_FALSE(queue.post([held = std::move(held)] {}));
  EXPECT_TRUE(watch.expired());
}

// A backlog runs over several turns of the main loop, so that the loop's
// other sources get their turn before it ends, not after all of it: those at
// the queue's own priority (the stop signals, the window's own events) and
// those below it, which GLib dispatches only while nothing of higher
// priority is ready: WebKit's run loop (100, the page's calls and answers)
// and GTK's repaint (120).
TEST(UiQueue, ABacklogLeavesTheLoopToItsOtherSourcesBetweenTurns) {
  for (const int priority : {G_PRIORITY_DEFAULT, 100, 120}) {
    SCOPED_TRACE(priority);
    UiQueue queue;
    constexpr int kJobs = 400;
    int ran = 0;
    post_busy_jobs(queue, kJobs, ran);
    // Ready at once.
    struct Other {
      const int* ran;
      int ran_before = -1;
    } other{&ran};
    g_idle_add_full(
        priority,
        [](gpointer data) {
          auto* o = static_cast<Other*>(data);
          o->ran_before = *o->ran;
          return G_SOURCE_REMOVE;
        },
        &other, nullptr);
    run_loop_until([&] { return ran == kJobs && other.ran_before >= 0; });

    EXPECT_EQ(ran, kJobs);
    ASSERT_GE(other.ran_before, 0) << "the other source never ran";
    EXPECT_LT(other.ran_before, kJobs / 2);
  }
}

// The twin: a source below the repaint that is ready all the time (GLib's
// default idle priority) does not hold a backlog up; the queue still runs
// first, turn after turn.
TEST(UiQueue, ABacklogStillRunsBeforeIdleWork) {
  UiQueue queue;
  constexpr int kJobs = 400;
  int ran = 0;
  post_busy_jobs(queue, kJobs, ran);
  struct Busy {
    const int* ran;
    int jobs;
    int turns_before_done = 0;
  } busy{&ran, kJobs};
  const guint id = g_idle_add_full(
      G_PRIORITY_DEFAULT_IDLE,
      [](gpointer data) -> gboolean {
        auto* b = static_cast<Busy*>(data);
        if (*b->ran < b->jobs) ++b->turns_before_done;
        return G_SOURCE_CONTINUE;
      },
      &busy, nullptr);
  run_loop_until([&] { return ran == kJobs; });
  g_source_remove(id);
  EXPECT_EQ(ran, kJobs);
  EXPECT_EQ(busy.turns_before_done, 0);
}

}  // namespace
}  // namespace orvane::platform
