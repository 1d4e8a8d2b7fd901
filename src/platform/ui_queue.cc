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
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard lock(queue->mutex_);
    batch.swap(queue->jobs_);
    queue->scheduled_ = false;
  }
  // Jobs posted while this batch runs schedule a new drain, so they run after
  // it, still in order.
  for (auto& job : batch) job();
  return G_SOURCE_REMOVE;
}

}  // namespace orvane::platform
