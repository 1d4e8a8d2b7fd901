// The cancel registry, the FIFO permits and the job wrapper, without a server.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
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
  std::vector<std::jthread> waiters;
  for (int i = 0; i < 4; ++i) {
    waiters.emplace_back([&, i] {
      ASSERT_TRUE(sem.acquire({}));
      {
        std::lock_guard lock(mu);
        order.push_back(i);
      }
      sem.release();
    });
    // The next waiter starts only once this one has its place in line.
    EXPECT_TRUE(wait_until([&] { return sem.waiting() == static_cast<size_t>(i) + 1; })) << "waiter " << i;
  }
  sem.release();
  waiters.clear();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(sem.available(), 1u);
}

TEST(RemoteFsScheduler, AWaiterThatStopsLeavesTheQueueWithoutBlockingOthers) {
  FifoSemaphore sem(1);
  ASSERT_TRUE(sem.acquire({}));
  std::stop_source leaver;
  auto left = std::async(std::launch::async, [&] { return sem.acquire(leaver.get_token()); });
  EXPECT_TRUE(wait_until([&] { return sem.waiting() == 1; }));
  auto next = std::async(std::launch::async, [&] { return sem.acquire({}); });
  // The leaver is ahead of `next` in line when it leaves.
  EXPECT_TRUE(wait_until([&] { return sem.waiting() == 2; }));
  leaver.request_stop();
  EXPECT_FALSE(left.get());
  EXPECT_EQ(sem.waiting(), 1u);
  sem.release();
  ASSERT_EQ(next.wait_for(testing::kStateBound), std::future_status::ready);
  EXPECT_TRUE(next.get());
}

TEST(RemoteFsScheduler, JobsRunUnderEightReadPermitsAndShutdownEndsWaiters) {
  Workers workers;
  std::atomic<int> running{0};
  std::atomic<int> peak{0};
  std::atomic<bool> release{false};
  std::vector<std::future<JobResult<int>>> jobs;
  for (int i = 0; i < 10; ++i) {
    jobs.push_back(std::async(std::launch::async, [&] {
      return schedule_read_job(workers, CancelToken{}, [&]() -> std::expected<int, RemoteFsError> {
        const int now = ++running;
        int p = peak.load();
        while (now > p && !peak.compare_exchange_weak(p, now)) {
        }
        while (!release) std::this_thread::sleep_for(5ms);
        --running;
        return 1;
      });
    }));
  }
  // Eight run and the other two wait in line for a permit.
  EXPECT_TRUE(wait_until([&] { return running == 8 && read_semaphore().waiting() == 2; }));
  EXPECT_EQ(running.load(), 8);
  release = true;
  for (auto& j : jobs) EXPECT_EQ(j.get().value(), 1);
  EXPECT_EQ(peak.load(), 8);
  EXPECT_EQ(read_semaphore().available(), kReadPermits);

  // A job still waiting for a permit at shutdown ends with the join text.
  std::vector<std::future<JobResult<int>>> holders;
  std::atomic<bool> stop_holding{false};
  for (size_t i = 0; i < kReadPermits; ++i) {
    holders.push_back(std::async(std::launch::async, [&] {
      return schedule_read_job(workers, CancelToken{}, [&]() -> std::expected<int, RemoteFsError> {
        while (!stop_holding) std::this_thread::sleep_for(5ms);
        return 2;
      });
    }));
  }
  EXPECT_TRUE(wait_until([&] { return read_semaphore().available() == 0; }));
  auto waiter = std::async(std::launch::async, [&] {
    return schedule_read_job(workers, CancelToken{}, []() -> std::expected<int, RemoteFsError> { return 3; });
  });
  EXPECT_TRUE(wait_until([&] { return read_semaphore().waiting() == 1; }));
  // The holders end their jobs only after shutdown has taken the waiter out
  // of the line, so the waiter cannot get a permit first.
  std::jthread releaser([&] {
    wait_until([&] { return read_semaphore().waiting() == 0; });
    stop_holding = true;
  });
  EXPECT_TRUE(workers.shutdown(testing::kStateBound));
  auto w = waiter.get();
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().display().rfind("scheduler join failed: ", 0), 0u) << w.error().display();
  for (auto& h : holders) EXPECT_EQ(h.get().value(), 2);
  EXPECT_EQ(read_semaphore().available(), kReadPermits);
}

}  // namespace
}  // namespace orvane::remote_fs
