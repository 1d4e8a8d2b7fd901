#include "core/task_pool.h"

#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <system_error>
#include <thread>

#include "util/stop_signals.h"

namespace orvane {

// Kept alive by the pool and by each of its threads, so a thread that
// outlives a shutdown deadline never touches freed memory of its own.
struct TaskPool::Shared {
  struct Worker {
    std::thread thread;
    bool done = false;
    bool detached = false;  // left running by an earlier shutdown
  };

  std::string name;
  size_t max_threads;
  size_t max_queued;
  std::mutex mutex;
  std::condition_variable work_cv;  // a job is queued, or the pool stops
  std::condition_variable done_cv;  // a worker ended
  std::deque<std::move_only_function<void()>> jobs;
  std::list<Worker> workers;
  size_t idle = 0;
  bool stopping = false;

  void loop(Worker* self) {
    std::unique_lock lock(mutex);
    for (;;) {
      ++idle;
      work_cv.wait(lock, [this] { return stopping || !jobs.empty(); });
      --idle;
      if (stopping) break;
      auto job = std::move(jobs.front());
      jobs.pop_front();
      lock.unlock();
      job();
      job = nullptr;  // release what the job captured before waiting again
      lock.lock();
    }
    self->done = true;
    done_cv.notify_all();
  }
};

TaskPool::TaskPool(std::string name, size_t max_threads, size_t max_queued)
    : shared_(std::make_shared<Shared>()) {
  shared_->name = std::move(name);
  shared_->max_threads = max_threads == 0 ? 1 : max_threads;
  shared_->max_queued = max_queued;
}

TaskPool::~TaskPool() { shutdown(Clock::now() + kDefaultShutdownBound); }

std::expected<void, std::string> TaskPool::post(std::move_only_function<void()> job) {
  std::unique_lock lock(shared_->mutex);
  Shared& s = *shared_;
  if (s.stopping) return std::unexpected(s.name + " is shutting down");
  // Waiting jobs already claim the idle threads.
  const bool needs_thread = s.idle <= s.jobs.size();
  if (needs_thread && s.workers.size() < s.max_threads) {
    auto& worker = s.workers.emplace_back();
    try {
      worker.thread =
          with_stop_signals_blocked([&] { return std::thread([shared = shared_, w = &worker] { shared->loop(w); }); });
    } catch (const std::system_error& e) {
      s.workers.pop_back();
      if (s.workers.empty()) return std::unexpected("unable to start a " + s.name + " thread: " + e.what());
      // Some threads run: the job waits for one of them.
    }
  } else if (needs_thread && s.jobs.size() >= s.max_queued) {
    return std::unexpected(s.name + " is full: too many tasks are running");
  }
  s.jobs.push_back(std::move(job));
  lock.unlock();
  s.work_cv.notify_one();
  return {};
}

void TaskPool::close() {
  std::deque<std::move_only_function<void()>> dropped;
  {
    std::lock_guard lock(shared_->mutex);
    shared_->stopping = true;
    dropped.swap(shared_->jobs);
  }
  shared_->work_cv.notify_all();
  // Jobs that never ran are destroyed outside the lock: their captures may
  // answer calls or take locks of their own.
  dropped.clear();
}

bool TaskPool::shutdown(Clock::time_point deadline) {
  close();
  std::unique_lock lock(shared_->mutex);
  Shared& s = *shared_;
  s.done_cv.wait_until(lock, deadline, [&s] {
    for (const auto& w : s.workers) {
      if (!w.done && !w.detached) return false;
    }
    return true;
  });
  bool all_joined = true;
  for (auto it = s.workers.begin(); it != s.workers.end();) {
    if (it->done) {
      it->thread.join();
      it = s.workers.erase(it);
    } else {
      // Its node stays: the thread marks it done when it ends.
      if (it->thread.joinable()) it->thread.detach();
      it->detached = true;
      all_joined = false;
      ++it;
    }
  }
  return all_joined;
}

size_t TaskPool::thread_count() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->workers.size();
}

}  // namespace orvane
