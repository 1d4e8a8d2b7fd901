#pragma once
// Work for the GTK main loop, posted from any thread and run there in the
// order it was posted (one idle source drains the queue, so jobs from
// different threads never overtake each other). A turn of the loop runs jobs
// for at most kTurnBudget and leaves the rest to the next turn, so that a
// backlog never keeps the loop from the window's own events, the stop
// signals or the page's answers: the first turn runs at GLib's default
// priority, the turns after it, while the backlog lasts, just below GTK's
// repaint and WebKit's own run loop (which carries the page's calls and
// its answers), which GLib would otherwise never dispatch while a source of
// higher priority stays ready.
//
// Once the main loop has ended (close), no job runs any more: jobs still
// queued are dropped unrun, later ones at once, and a thread waiting in
// call() for one returns, failed, instead of waiting for ever.
#include <chrono>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>

namespace orvane::platform {

class UiQueue {
 public:
  // Must be created on the thread that runs the GTK main loop.
  UiQueue();
  // Closes the queue. UI thread.
  ~UiQueue();
  UiQueue(const UiQueue&) = delete;
  UiQueue& operator=(const UiQueue&) = delete;

  // How long one turn runs jobs before it lets the loop's other sources in.
  static constexpr std::chrono::milliseconds kTurnBudget{8};
  // The priority of the turns after the first while a backlog lasts: below
  // GDK_PRIORITY_REDRAW (120), and so below WebKit's run loop (100) too.
  static constexpr int kBacklogPriority = 121;

  // Queues `job`; false once the queue is closed, when the job is dropped
  // (destroyed on the calling thread) without running.
  bool post(std::function<void()> job);
  bool on_ui_thread() const { return std::this_thread::get_id() == ui_thread_; }

  // The main loop has ended: drops the jobs still queued without running
  // them (a call() waiting for one returns nullopt) and every later one.
  // UI thread.
  void close();

  // Runs `fn` on the UI thread and waits for its result (inline when called
  // there). nullopt, at once, when the queue is closed or closes before `fn`
  // has run: `fn` then never runs. Never call it from the UI thread's own
  // jobs with a lock held that `fn` needs.
  template <class Fn>
  auto call(Fn fn) -> std::optional<decltype(fn())> {
    using T = decltype(fn());
    static_assert(!std::is_void_v<T>, "call() answers a value; post() a job that returns nothing");
    if (on_ui_thread()) {
      if (closed()) return std::nullopt;
      return fn();
    }
    auto task = std::make_shared<std::packaged_task<T()>>(std::move(fn));
    auto result = task->get_future();
    // The job alone holds the task: dropped unrun, it breaks the promise.
    if (!post([task = std::move(task)] { (*task)(); })) return std::nullopt;
    try {
      return result.get();
    } catch (const std::future_error&) {
      return std::nullopt;  // dropped by close(): its task went unrun
    }
  }

 private:
  static int drain(void* self);
  bool closed() const;

  std::thread::id ui_thread_;
  mutable std::mutex mutex_;
  std::deque<std::function<void()>> jobs_;
  unsigned source_ = 0;  // the idle source that drains the queue; 0: none
  bool closed_ = false;
};

}  // namespace orvane::platform
