/*
 * Hands messages from the pushing thread to a reader that sleeps either on the condition variable
 * or in poll() on a wake descriptor. State changes under the mutex and waiters are signalled after
 * it is released. Messages queued before the end are still delivered, and kEnded follows them.
 */
#include "ssh/async_inbox.h"

namespace orvane::ssh {

void ChannelInbox::push(ChannelMessage message) {
  std::shared_ptr<const WakeFd> wake;
  {
    std::lock_guard lock(mu_);
    // Whatever comes after a close or end() is dropped, so kClose stays the last queued message.
    if (ended_) return;
    const bool closes = message.kind == ChannelMessageKind::kClose;
    queue_.push_back(std::move(message));
    if (closes) ended_ = true;
    wake = wake_;
  }
  cv_.notify_all();
  if (wake) wake->signal();
}

void ChannelInbox::end() {
  std::shared_ptr<const WakeFd> wake;
  {
    std::lock_guard lock(mu_);
    ended_ = true;
    wake = wake_;
  }
  cv_.notify_all();
  if (wake) wake->signal();
}

void ChannelInbox::signal_on_change(std::shared_ptr<const WakeFd> wake) {
  bool changed = false;
  {
    std::lock_guard lock(mu_);
    wake_ = wake;
    // Covers messages that came before `wake` was set; without this signal the reader could sleep
    // in poll() with its queue already filled.
    changed = ended_ || !queue_.empty();
  }
  if (changed && wake) wake->signal();
}

ChannelMessage ChannelInbox::take_locked() {
  if (queue_.empty()) return ChannelMessage{ChannelMessageKind::kEnded, {}, 0};
  ChannelMessage m = std::move(queue_.front());
  queue_.pop_front();
  return m;
}

void ChannelInbox::nudge() {
  {
    std::lock_guard lock(mu_);
    nudged_ = true;
  }
  cv_.notify_all();
}

ChannelMessage ChannelInbox::next(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  const bool woken = cv_.wait_for(lock, timeout, [&] { return ended_ || !queue_.empty() || nudged_; });
  // One return uses up the nudge, even when a message is what gets returned.
  nudged_ = false;
  if (!woken || (queue_.empty() && !ended_)) return ChannelMessage{ChannelMessageKind::kTimedOut, {}, 0};
  return take_locked();
}

ChannelMessage ChannelInbox::next() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return ended_ || !queue_.empty(); });
  return take_locked();
}

}  // namespace orvane::ssh
