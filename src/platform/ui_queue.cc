#include "platform/ui_queue.h"

#include <glib.h>

namespace orvane::platform {

UiQueue::UiQueue() : ui_thread_(std::this_thread::get_id()) {}

void UiQueue::post(std::function<void()> job) {
  std::lock_guard lock(mutex_);
  jobs_.push_back(std::move(job));
  if (!scheduled_) {
    scheduled_ = true;
    g_idle_add_full(G_PRIORITY_DEFAULT, &UiQueue::drain, this, nullptr);
  }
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
        queue->scheduled_ = false;
        return G_SOURCE_REMOVE;
      }
      job = std::move(queue->jobs_.front());
      queue->jobs_.pop_front();
    }
    job();
    // The source stays: the loop comes back to it once its other sources
    // that are ready have had their turn.
    if (std::chrono::steady_clock::now() >= turn_end) return G_SOURCE_CONTINUE;
  }
}

}  // namespace orvane::platform
