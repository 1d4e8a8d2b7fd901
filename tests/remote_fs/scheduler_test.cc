// The cancel registry, the FIFO permits and the job wrapper, without a server.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <vector>

#include "core/workers.h"
#include "remote_fs/cancel.h"
#include "remote_fs/scheduler.h"
#include "support/wait_until.h"

namespace orvane::remote_fs {
namespace {

using namespace std::chrono_literals;
using testing::wait_until;

// A call on a thread the test owns. The thread's stop token is requested
// before the thread is joined, so a call that waits on it (an acquire given
// it) always ends; the result is awaited within a bound. A call that never
// returns fails the test instead of hanging it. Never moved, since the thread
// holds its address: keep several in a std::deque.
template <class T>
class OwnedCall {
 public:
  template <class Fn>
  explicit OwnedCall(Fn fn)
      : thread_([this, fn = std::move(fn)](std::stop_token stop) mutable {
          T r = fn(stop);
          std::lock_guard lock(mu_);
          result_.emplace(std::move(r));
        }) {}
  OwnedCall(const OwnedCall&) = delete;
  OwnedCall& operator=(const OwnedCall&) = delete;

  void request_stop() { thread_.request_stop(); }

  // What the call returned, or nullopt when it has not returned within the
  // bound.
  std::optional<T> result() {
    wait_until([&] {
      std::lock_guard lock(mu_);
      return result_.has_value();
    });
    std::lock_guard lock(mu_);
    return result_;
  }

 private:
  std::mutex mu_;
  std::optional<T> result_;
  std::jthread thread_;  // last: joined before what it writes goes away
};

// Runs `fn` when the scope ends, on every way out of a test.
class AtExit {
 public:
  explicit AtExit(std::function<void()> fn) : fn_(std::move(fn)) {}
  AtExit(const AtExit&) = delete;
  AtExit& operator=(const AtExit&) = delete;
  ~AtExit() { fn_(); }

 private:
  std::function<void()> fn_;
};

// A scheduled job's value, or -1 for one that failed or did not end.
int value_of(OwnedCall<JobResult<int>>& job) {
  const auto r = job.result();
  return r && *r ? **r : -1;
}

TEST(RemoteFsCancel, RegistryShareCancelAndForget) {
  // Never registered: nothing happens, nothing is remembered.
  cancel_registered_token(9001);
  {
    CancelGuard a = register_cancel_token(9001);
    EXPECT_FALSE(a.token().cancelled());
    {
      CancelGuard b = register_cancel_token(9001);  // same id: same token
      cancel_registered_token(9001);
      EXPECT_TRUE(a.token().cancelled());
      EXPECT_TRUE(b.token().cancelled());
    }
    // b's release removed the entry: a later cancel reaches nobody, and a new
    // registration gets a fresh token while a still holds the cancelled one.
    CancelGuard c = register_cancel_token(9001);
    EXPECT_FALSE(c.token().cancelled());
    EXPECT_TRUE(a.token().cancelled());
  }
  CancelGuard d = register_cancel_token(9001);
  EXPECT_FALSE(d.token().cancelled());
}

TEST(RemoteFsCancel, RegisteringAStillCancelledIdStartsCancelled) {
  CancelGuard first = register_cancel_token(9002);
  cancel_registered_token(9002);
  CancelGuard second = register_cancel_token(9002);
  EXPECT_TRUE(second.token().cancelled());
}

TEST(RemoteFsCancel, RaceAgainstToken) {
  CancelToken token;
  int runs = 0;
  auto work_ok = [&](std::stop_token) -> std::expected<int, RemoteFsError> {
    ++runs;
    return 5;
  };
  EXPECT_EQ(race_against_token(token, work_ok).value(), 5);
  // A failure while cancelled is Cancelled; a finished result stands.
  auto cancelling_failure = [&](std::stop_token stop) -> std::expected<int, RemoteFsError> {
    token.cancel();
    EXPECT_TRUE(stop.stop_requested());
    return std::unexpected(RemoteFsError::remote("I/O: SSH connection cancelled"));
  };
  EXPECT_EQ(race_against_token(token, cancelling_failure).error().display(), "操作已取消");
  EXPECT_EQ(race_against_token(token, work_ok).error().display(), "操作已取消");
  EXPECT_EQ(runs, 1);  // an already cancelled token starts no work
}

TEST(RemoteFsScheduler, PermitsAreGrantedFirstComeFirstServed) {
  FifoSemaphore sem(1);
  ASSERT_TRUE(sem.acquire({}));
  std::mutex mu;
  std::vector<int> order;
  std::deque<OwnedCall<bool>> waiters;
  for (int i = 0; i < 4; ++i) {
    waiters.emplace_back([&, i](std::stop_token stop) {
      if (!sem.acquire(stop)) return false;
      {
        std::lock_guard lock(mu);
        order.push_back(i);
      }
      sem.release();
      return true;
    });
    // The next waiter starts only once this one has its place in line.
    ASSERT_TRUE(wait_until([&] { return sem.waiting() == static_cast<size_t>(i) + 1; })) << "waiter " << i;
  }
  sem.release();
  for (auto& w : waiters) EXPECT_EQ(w.result(), std::optional(true));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
  }
  EXPECT_EQ(sem.available(), 1u);
}

TEST(RemoteFsScheduler, AWaiterThatStopsLeavesTheQueueWithoutBlockingOthers) {
  FifoSemaphore sem(1);
  ASSERT_TRUE(sem.acquire({}));
  auto acquire = [&sem](std::stop_token stop) { return sem.acquire(stop); };
  OwnedCall<bool> leaver(acquire);
  ASSERT_TRUE(wait_until([&] { return sem.waiting() == 1; }));
  OwnedCall<bool> next(acquire);
  // The leaver is ahead of `next` in line when it leaves.
  ASSERT_TRUE(wait_until([&] { return sem.waiting() == 2; }));
  leaver.request_stop();
  ASSERT_EQ(leaver.result(), std::optional(false));
  // A leaver still counted in line would hold `next` back for good.
  ASSERT_EQ(sem.waiting(), 1u);
  sem.release();
  EXPECT_EQ(next.result(), std::optional(true));
}

TEST(RemoteFsScheduler, JobsRunUnderEightReadPermitsAndShutdownEndsWaiters) {
  Workers workers;
  std::atomic<int> running{0};
  std::atomic<int> peak{0};
  std::atomic<bool> release{false};
  std::atomic<bool> stop_holding{false};
  std::deque<OwnedCall<JobResult<int>>> jobs;
  std::deque<OwnedCall<JobResult<int>>> holders;
  std::optional<OwnedCall<JobResult<int>>> waiter;
  // Runs before the calls' threads are joined, whichever check fails: the
  // job bodies are let go and shutdown ends every wait for a permit, so each
  // schedule_read_job returns.
  AtExit end_every_job([&] {
    release = true;
    stop_holding = true;
    workers.shutdown(testing::kStateBound);
  });

  for (int i = 0; i < 10; ++i) {
    jobs.emplace_back([&](std::stop_token) {
      return schedule_read_job(workers, CancelToken{}, [&]() -> std::expected<int, RemoteFsError> {
        const int now = ++running;
        int p = peak.load();
        while (now > p && !peak.compare_exchange_weak(p, now)) {
        }
        while (!release) std::this_thread::sleep_for(5ms);
        --running;
        return 1;
      });
    });
  }
  // Eight run and the other two wait in line for a permit.
  EXPECT_TRUE(wait_until([&] { return running == 8 && read_semaphore().waiting() == 2; }));
  EXPECT_EQ(running.load(), 8);
  release = true;
  for (auto& j : jobs) EXPECT_EQ(value_of(j), 1);
  EXPECT_EQ(peak.load(), 8);
  EXPECT_EQ(read_semaphore().available(), kReadPermits);

  // A job still waiting for a permit at shutdown ends with the join text.
  for (size_t i = 0; i < kReadPermits; ++i) {
    holders.emplace_back([&](std::stop_token) {
      return schedule_read_job(workers, CancelToken{}, [&]() -> std::expected<int, RemoteFsError> {
        while (!stop_holding) std::this_thread::sleep_for(5ms);
        return 2;
      });
    });
  }
  ASSERT_TRUE(wait_until([&] { return read_semaphore().available() == 0; }));
  waiter.emplace([&](std::stop_token) {
    return schedule_read_job(workers, CancelToken{}, []() -> std::expected<int, RemoteFsError> { return 3; });
  });
  ASSERT_TRUE(wait_until([&] { return read_semaphore().waiting() == 1; }));
  // The holders end their jobs only after shutdown has taken the waiter out
  // of the line, so the waiter cannot get a permit first.
  std::jthread releaser([&](std::stop_token stop) {
    wait_until([&] { return stop.stop_requested() || read_semaphore().waiting() == 0; });
    stop_holding = true;
  });
  EXPECT_TRUE(workers.shutdown(testing::kStateBound));
  const auto w = waiter->result();
  ASSERT_TRUE(w.has_value()) << "the waiting job did not end";
  ASSERT_FALSE(*w);
  EXPECT_EQ(w->error().display().rfind("scheduler join failed: ", 0), 0u) << w->error().display();
  for (auto& h : holders) EXPECT_EQ(value_of(h), 2);
  EXPECT_EQ(read_semaphore().available(), kReadPermits);
}

}  // namespace
}  // namespace orvane::remote_fs
