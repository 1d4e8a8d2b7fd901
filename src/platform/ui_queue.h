#pragma once
// Work for the GTK main loop, posted from any thread and run there in the
// order it was posted (one idle source drains the queue, so jobs from
// different threads never overtake each other). A turn of the loop runs jobs
// for at most kTurnBudget and leaves the rest to the next turn, so that a
// backlog never keeps the loop from the window's own events, the stop
// signals or the page's answers.
#include <chrono>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

namespace orvane::platform {

class UiQueue {
 public:
  // Must be created on the thread that runs the GTK main loop.
  UiQueue();
  UiQueue(const UiQueue&) = delete;
  UiQueue& operator=(const UiQueue&) = delete;

  // How long one turn runs jobs before it lets the loop's other sources in.
  static constexpr std::chrono::milliseconds kTurnBudget{8};

  void post(std::function<void()> job);
  bool on_ui_thread() const { return std::this_thread::get_id() == ui_thread_; }

  // Runs `fn` on the UI thread and waits for its result (inline when called
  // there). Never call it from the UI thread's own jobs with a lock held
  // that `fn` needs.
  template <class Fn>
  auto call(Fn fn) -> decltype(fn()) {
    using T = decltype(fn());
    if (on_ui_thread()) return fn();
    auto task = std::make_shared<std::packaged_task<T()>>(std::move(fn));
    auto result = task->get_future();
    post([task] { (*task)(); });
    return result.get();
  }

 private:
  static int drain(void* self);

  std::thread::id ui_thread_;
  std::mutex mutex_;
  std::deque<std::function<void()>> jobs_;
  bool scheduled_ = false;
};

}  // namespace orvane::platform
