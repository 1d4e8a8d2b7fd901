/*
 * Runs each registered body on its own thread and keeps a list entry for it until that thread has
 * ended and been reaped. A body's thread marks its entry done under the mutex and signals the
 * condition variable; a later spawn or shutdown joins it and erases the entry. Shutdown first
 * blocks new spawns, then asks the threads to end, waits, and detaches those still running.
 */
#include "core/thread_registry.h"

#include <condition_variable>
#include <list>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "util/stop_signals.h"

namespace orvane {

// Owned jointly by the registry and every thread it starts, so a detached thread can still lock
// the mutex and mark its entry after the registry is gone.
struct ThreadRegistry::Shared {
  struct Entry {
    std::string name;
    std::stop_source source;
    std::function<void()> stop;
    std::thread thread;
    bool done = false;
    bool detached = false;  // left running by an earlier shutdown
  };

  size_t max_threads;
  mutable std::mutex mutex;
  std::condition_variable done_cv;
  std::list<Entry> entries;
  bool stopping = false;

  // Joins the threads that have ended. Called with the lock held; joining an
  // ended thread does not wait for anything.
  void reap_locked() {
    for (auto it = entries.begin(); it != entries.end();) {
      if (it->done) {
        // A thread detached by an earlier shutdown is no longer joinable; once done, its entry is
        // just erased.
        if (it->thread.joinable()) it->thread.join();
        it = entries.erase(it);
      } else {
        ++it;
      }
    }
  }
};

ThreadRegistry::ThreadRegistry(size_t max_threads) : shared_(std::make_shared<Shared>()) {
  shared_->max_threads = max_threads;
}

ThreadRegistry::~ThreadRegistry() { shutdown(Clock::now() + kDefaultShutdownBound); }

std::expected<void, std::string> ThreadRegistry::spawn(std::string name, std::move_only_function<void(std::stop_token)> body,
                                                       std::function<void()> stop) {
  std::lock_guard lock(shared_->mutex);
  Shared& s = *shared_;
  if (s.stopping) return std::unexpected("unable to start " + name + ": the program is shutting down");
  // Reaping first keeps ended threads from counting against the limit; detached ones still running
  // do count.
  s.reap_locked();
  if (s.entries.size() >= s.max_threads) {
    return std::unexpected("unable to start " + name + ": too many threads are running");
  }
  auto& entry = s.entries.emplace_back();
  entry.name = std::move(name);
  entry.stop = std::move(stop);
  try {
    // The entry's node stays in the list until the thread is joined, so the
    // pointer stays valid for the thread's whole life.
    entry.thread = with_stop_signals_blocked([&] {
      return std::thread([shared = shared_, e = &entry, token = entry.source.get_token(),
                          body = std::move(body)]() mutable {
        body(token);
        // Destroys the body's captures before done is set and outside the lock, so a joined thread
        // holds none of them.
        body = nullptr;
        std::lock_guard done_lock(shared->mutex);
        e->done = true;
        shared->done_cv.notify_all();
      });
    });
  } catch (const std::system_error& e) {
    // Built before pop_back, which destroys the name it reads.
    std::string text = "unable to start " + entry.name + ": " + e.what();
    s.entries.pop_back();
    return std::unexpected(std::move(text));
  }
  return {};
}

bool ThreadRegistry::shutdown(Clock::time_point deadline) {
  std::vector<std::function<void()>> stops;
  {
    std::lock_guard lock(shared_->mutex);
    shared_->stopping = true;
    for (auto& e : shared_->entries) {
      e.source.request_stop();
      // Moved out, so a second shutdown does not call the same stop function again.
      if (e.stop) stops.push_back(std::move(e.stop));
    }
  }
  // Stop functions take locks of their own (terminal queues, state maps).
  for (auto& stop : stops) stop();

  std::unique_lock lock(shared_->mutex);
  Shared& s = *shared_;
  s.done_cv.wait_until(lock, deadline, [&s] {
    for (const auto& e : s.entries) {
      if (!e.done && !e.detached) return false;
    }
    return true;
  });
  s.reap_locked();
  // Taken before detaching: any entry left here is a thread still running, including one detached
  // by an earlier shutdown, which the wait above skips.
  bool all_joined = s.entries.empty();
  for (auto& e : s.entries) {
    if (e.thread.joinable()) e.thread.detach();
    e.detached = true;
  }
  return all_joined;
}

size_t ThreadRegistry::size() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->entries.size();
}

bool sleep_unless_stopped(std::stop_token token, std::chrono::milliseconds duration) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  // The predicate is never true, so spurious wake-ups do not cut the sleep short; only a stop
  // request or the timeout ends it.
  cv.wait_for(lock, token, duration, [] { return false; });
  return !token.stop_requested();
}

}  // namespace orvane
