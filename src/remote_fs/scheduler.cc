#include "remote_fs/scheduler.h"

namespace orvane::remote_fs {

bool FifoSemaphore::acquire(std::stop_token stop) {
  std::unique_lock lock(mu_);
  const uint64_t ticket = next_ticket_++;
  const bool granted =
      cv_.wait(lock, stop, [&] { return available_ > 0 && serving_ == ticket; });
  if (!granted) {
    // Leaving the queue: a later ticket must not wait for this one. Tickets
    // are served in order, so the leaver hands its turn on when it is next.
    abandoned_.insert(ticket);
    skip_abandoned_locked();
    cv_.notify_all();
    return false;
  }
  --available_;
  ++serving_;
  skip_abandoned_locked();
  cv_.notify_all();
  return true;
}

void FifoSemaphore::skip_abandoned_locked() {
  while (abandoned_.erase(serving_) > 0) ++serving_;
}

void FifoSemaphore::release() {
  {
    std::lock_guard lock(mu_);
    ++available_;
  }
  cv_.notify_all();
}

size_t FifoSemaphore::available() const {
  std::lock_guard lock(mu_);
  return available_;
}

size_t FifoSemaphore::waiting() const {
  std::lock_guard lock(mu_);
  // Every ticket from serving_ on is still in line unless it left; the ones
  // that left are all in abandoned_, and none of those lies before serving_.
  return static_cast<size_t>(next_ticket_ - serving_) - abandoned_.size();
}

FifoSemaphore& read_semaphore() {
  static FifoSemaphore* s = new FifoSemaphore(kReadPermits);
  return *s;
}

FifoSemaphore& transfer_semaphore() {
  static FifoSemaphore* s = new FifoSemaphore(kTransferPermits);
  return *s;
}

std::string JobError::display() const {
  if (const auto* e = remote()) return e->display();
  return std::get<std::string>(error_);
}

}  // namespace orvane::remote_fs
