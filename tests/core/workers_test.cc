#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <memory>
#include <stdexcept>
#include <thread>

#include "core/blocking.h"
#include "core/task_pool.h"
#include "core/thread_registry.h"
#include "core/workers.h"
#include "support/wait_until.h"
#include "util/stop_signals.h"

namespace orvane {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Blocks jobs until released; released in the destructor so no test leaves a
// thread waiting.
struct Gate {
  std::promise<void> open;
  std::shared_future<void> opened = open.get_future().share();
  bool released = false;
  void release() {
    if (!released) open.set_value();
    released = true;
  }
  ~Gate() { release(); }
};

TEST(TaskPool, RunsAtMostItsThreadsAndQueuesTheRest) {
  TaskPool pool("test pool", 3, 100);
  Gate gate;
  std::atomic<int> running{0}, peak{0}, done{0};
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(pool.post([&] {
      const int now = ++running;
      int seen = peak.load();
      while (now > seen && !peak.compare_exchange_weak(seen, now)) {
      }
      gate.opened.wait();
      --running;
      ++done;
    }));
  }
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(pool.thread_count(), 3u);
  gate.release();
  EXPECT_TRUE(testing::wait_until([&] { return done.load() == 20; }));
  EXPECT_EQ(done.load(), 20);
  EXPECT_TRUE(pool.shutdown(Clock::now() + 5s));
  EXPECT_LE(peak.load(), 3);
}

TEST(TaskPool, RefusesWhenFullOrShutDownAndSaysWhy) {
  TaskPool pool("test pool", 1, 2);
  Gate gate;
  std::latch running{1};
  ASSERT_TRUE(pool.post([&] {
    running.count_down();
    gate.opened.wait();
  }));
  running.wait();  // the one thread is busy
  ASSERT_TRUE(pool.post([] {}));
  ASSERT_TRUE(pool.post([] {}));
  auto refused = pool.post([] {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "test pool is full: too many tasks are running");
  gate.release();
  EXPECT_TRUE(pool.shutdown(Clock::now() + 5s));
  auto late = pool.post([] {});
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), "test pool is shutting down");
}

TEST(TaskPool, ShutdownDropsQueuedJobsAndKeepsItsBoundWithAStuckJob) {
  auto pool = std::make_unique<TaskPool>("test pool", 1, 10);
  Gate gate;
  std::atomic<bool> stuck_finished{false};
  std::latch running{1};
  ASSERT_TRUE(pool->post([&gate, &stuck_finished, &running] {
    running.count_down();
    gate.opened.wait();
    stuck_finished = true;
  }));
  auto witness = std::make_shared<int>(0);
  std::weak_ptr<int> watch = witness;
  bool queued_ran = false;
  ASSERT_TRUE(pool->post([w = std::move(witness), &queued_ran] { queued_ran = true; }));
  running.wait();

  const auto start = Clock::now();
  EXPECT_FALSE(pool->shutdown(Clock::now() + 200ms)) << "the stuck job is still running";
  EXPECT_LT(Clock::now() - start, 2s);
  EXPECT_TRUE(watch.expired()) << "the queued job was dropped with what it captured";
  pool.reset();  // the detached thread keeps what it needs alive
  gate.release();
  for (int i = 0; i < 2000 && !stuck_finished; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(stuck_finished);
  EXPECT_FALSE(queued_ran);
}

TEST(ThreadRegistry, ShutdownStopsEveryThreadAndJoinsIt) {
  ThreadRegistry registry;
  std::atomic<int> stopped_by_flag{0}, stopped_by_token{0};
  auto flag = std::make_shared<std::atomic<bool>>(false);
  ASSERT_TRUE(registry.spawn(
      "flag waiter",
      [flag, &stopped_by_flag](std::stop_token) {
        while (!*flag) std::this_thread::sleep_for(1ms);
        ++stopped_by_flag;
      },
      [flag] { *flag = true; }));
  ASSERT_TRUE(registry.spawn("token sleeper", [&](std::stop_token stop) {
    if (!sleep_unless_stopped(stop, 60s)) ++stopped_by_token;
  }));
  EXPECT_EQ(registry.size(), 2u);
  const auto start = Clock::now();
  EXPECT_TRUE(registry.shutdown(Clock::now() + 30s));
  // Far below the sleeper's minute: the stop woke it.
  EXPECT_LT(Clock::now() - start, 20s);
  EXPECT_EQ(stopped_by_flag, 1);
  EXPECT_EQ(stopped_by_token, 1);
  EXPECT_EQ(registry.size(), 0u);
  auto late = registry.spawn("late", [](std::stop_token) {});
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), "unable to start late: the program is shutting down");
}

TEST(ThreadRegistry, ReapsEndedThreadsSoManyShortOnesFit) {
  ThreadRegistry registry(4);
  std::atomic<int> ran{0};
  for (int i = 0; i < 500; ++i) {
    // When all four are still ending, the next spawn reaps them; on a loaded
    // machine that can take a few tries, never more than a moment.
    auto started = registry.spawn("short", [&](std::stop_token) { ++ran; });
    const auto deadline = Clock::now() + 5s;
    while (!started && Clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
      started = registry.spawn("short", [&](std::stop_token) { ++ran; });
    }
    ASSERT_TRUE(started) << started.error();
  }
  EXPECT_TRUE(registry.shutdown(Clock::now() + 5s));
  EXPECT_EQ(ran, 500);
}

TEST(ThreadRegistry, AThreadThatIgnoresStopIsReportedWithinTheBound) {
  auto registry = std::make_unique<ThreadRegistry>();
  Gate gate;
  ASSERT_TRUE(registry->spawn("stubborn", [f = gate.opened](std::stop_token) { f.wait(); }));
  const auto start = Clock::now();
  EXPECT_FALSE(registry->shutdown(Clock::now() + 200ms));
  EXPECT_LT(Clock::now() - start, 2s);
  registry.reset();
  gate.release();  // the detached thread ends on its own, touching nothing freed
  std::this_thread::sleep_for(20ms);
}

// The thread that ran a stop signal's handler; 0 while none has.
std::atomic<pid_t> g_stop_signal_taker{0};

// Exit status 0 when the thread that `start` starts (with the body it is
// given) never takes a stop signal, so its poll never ends with EINTR: it is
// started from a thread that takes them, as the desktop program's UI thread
// does, with a handler installed; then that thread blocks them and the
// process gets all three. Run in a death test's child, where no other
// thread could take one.
int check_never_takes_stop_signals(const std::function<void(std::function<void()>)>& start) {
  struct sigaction note {};
  note.sa_handler = [](int) { g_stop_signal_taker = ::gettid(); };
  sigemptyset(&note.sa_mask);
  const int kSignals[] = {SIGTERM, SIGINT, SIGHUP};
  for (const int sig : kSignals) ::sigaction(sig, &note, nullptr);
  unblock_stop_signals();
  int wake[2];
  if (::pipe(wake) != 0) return 10;
  std::atomic<bool> polling{false};
  std::atomic<int> poll_error{-1};
  start([&] {
    polling = true;
    pollfd p{wake[0], POLLIN, 0};
    poll_error = ::poll(&p, 1, -1) < 0 ? errno : 0;
  });
  if (!testing::wait_until([&] { return polling.load(); })) return 11;

  StopSignalsBlocked here;
  for (const int sig : kSignals) ::kill(::getpid(), sig);
  auto all_pending = [&] {
    sigset_t pending;
    ::sigpending(&pending);
    for (const int sig : kSignals) {
      if (!sigismember(&pending, sig)) return false;
    }
    return true;
  };
  // Nobody may take them: they wait for a thread that unblocks them.
  const bool waited = testing::wait_until([&] { return all_pending() || g_stop_signal_taker != 0; });
  (void)!::write(wake[1], "x", 1);
  if (!testing::wait_until([&] { return poll_error != -1; })) return 12;
  if (g_stop_signal_taker != 0 || poll_error != 0) return 1;
  return waited ? 0 : 13;
}

TEST(WorkerThreadsDeathTest, NeverTakeAStopSignalSoTheirPollsAreNeverInterrupted) {
  struct Case {
    const char* name;
    std::function<void(std::function<void()>)> start;
  };
  // Each starts its thread in the death test's child, which ends with
  // _Exit: the pool and the registry are never destroyed, so nothing waits
  // for the thread.
  const Case kCases[] = {
      {"task pool",
       [](std::function<void()> body) {
         static TaskPool pool("signal test pool", 1, 1);
         (void)pool.post(std::move(body));
       }},
      {"thread registry",
       [](std::function<void()> body) {
         static ThreadRegistry registry;
         (void)registry.spawn("signal test", [body = std::move(body)](std::stop_token) { body(); });
       }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(std::_Exit(check_never_takes_stop_signals(c.start)), ::testing::ExitedWithCode(0), "");
  }
}

TEST(RunBlocking, ReportsThrownAndRefusedWorkWithThePrefix) {
  TaskPool pool("blocking pool", 2, 10);
  using R = std::expected<int, std::string>;
  auto ok = run_blocking(pool, "任务失败: ", [] { return R(7); });
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 7);
  auto thrown = run_blocking(pool, "任务失败: ", []() -> R { throw std::runtime_error("boom"); });
  ASSERT_FALSE(thrown);
  EXPECT_EQ(thrown.error(), "任务失败: boom");
  ASSERT_TRUE(pool.shutdown(Clock::now() + 1s));
  auto refused = run_blocking(pool, "任务失败: ", [] { return R(1); });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "任务失败: blocking pool is shutting down");
}

TEST(Workers, ShutdownStopsLongLivedThreadsBeforeWaitingForCommands) {
  Workers workers;
  // A command that waits for a long-lived thread to end, as a connect waits
  // for its tunnel: shutdown must stop the thread first, or both would hang.
  auto flag = std::make_shared<std::atomic<bool>>(false);
  std::latch thread_ended{1};
  ASSERT_TRUE(workers.threads.spawn(
      "tunnel",
      [flag, &thread_ended](std::stop_token) {
        while (!*flag) std::this_thread::sleep_for(1ms);
        thread_ended.count_down();
      },
      [flag] { *flag = true; }));
  ASSERT_TRUE(workers.tasks.post([&thread_ended] { thread_ended.wait(); }));
  const auto start = Clock::now();
  EXPECT_TRUE(workers.shutdown(3s));
  EXPECT_LT(Clock::now() - start, 2s);
}

// A call queued behind one that waits for the stop never starts, however
// long the long-lived threads take to stop: the pools close before anything
// is told to stop.
TEST(Workers, ACallQueuedAtShutdownNeverStartsWhileThreadsAreStopping) {
  Workers workers;
  ASSERT_TRUE(workers.threads.spawn("slow to stop", [](std::stop_token stop) {
    while (!stop.stop_requested()) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(300ms);
  }));
  std::latch holding{1};
  ASSERT_TRUE(workers.serial.post([&workers, &holding] {
    holding.count_down();
    while (!workers.calls_stop.stop_requested()) std::this_thread::sleep_for(1ms);
  }));
  holding.wait();
  auto ran = std::make_shared<std::atomic<bool>>(false);
  auto dropped = std::make_shared<std::atomic<bool>>(false);
  // Destroyed unrun, the job's capture says so: that is where a dropped call
  // gets its answer.
  std::shared_ptr<void> on_drop(nullptr, [ran, dropped](void*) { *dropped = !*ran; });
  ASSERT_TRUE(workers.serial.post([ran, on_drop = std::move(on_drop)] { *ran = true; }));
  EXPECT_TRUE(workers.shutdown(3s));
  EXPECT_FALSE(*ran);
  EXPECT_TRUE(*dropped);
}

}  // namespace
}  // namespace orvane
