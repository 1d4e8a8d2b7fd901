#include "platform/ui_queue.h"

#include <glib.h>

namespace orvane::platform {

UiQueue::UiQueue() : ui_thread_(std::this_thread::get_id()) {}

UiQueue::~UiQueue() { close(); }

bool UiQueue::post(std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    if (!closed_) {
      jobs_.push_back(std::move(job));
      if (source_ == 0) source_ = g_idle_add_full(G_PRIORITY_DEFAULT, &UiQueue::drain, this, nullptr);
      return true;
    }
  }
  // Dropped outside the lock: what the job holds may post in its destructor.
  job = nullptr;
  return false;
}

void UiQueue::close() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    dropped.swap(jobs_);
    if (source_ != 0) g_source_remove(source_);
    source_ = 0;
  }
  // Destroyed here, outside the lock: a call()'s waiter wakes with a broken
  // promise, a paced event's receipt lets its producer go.
  dropped.clear();
}

bool UiQueue::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

int UiQueue::drain(void* self) {
  auto* queue = static_cast<UiQueue*>(self);
  const auto turn_end = std::chrono::steady_clock::now() + kTurnBudget;
  // One job at a time, so that jobs posted meanwhile, from any thread, queue
  // behind the others and keep their order.
  for (;;) {
    std::function<void()> job;
    {
      std::lock_guard lock(queue->mutex_);
      if (queue->jobs_.empty()) {
        queue->source_ = 0;
        return G_SOURCE_REMOVE;
      }
      job = std::move(queue->jobs_.front());
      queue->jobs_.pop_front();
    }
    job();
    if (std::chrono::steady_clock::now() >= turn_end) break;
  }
  // The source stays, below the repaint and WebKit's run loop: GLib runs
  // only the highest priority that is ready, so at the default priority a
  // backlog would hold them back until its end. The stop signals and the
  // window's input keep coming first.
  g_source_set_priority(g_main_current_source(), kBacklogPriority);
  return G_SOURCE_CONTINUE;
}

}  // namespace orvane::platform
