/*
 * Keeps a queue of calls and starts them from the front as bytes and running slots allow. submit()
 * queues, answered() trades a reservation for the real line, written() takes the line off the
 * count, and the paths that free room go through start_what_fits(). Callbacks run with the mutex
 * released, because they may come back into this class.
 */
#include "dev_invoke_budget.h"

#include <poll.h>

#include <algorithm>
#include <utility>

namespace orvane::dev_invoke {

size_t CallBudget::reservation(const Json& args, size_t request_bytes) {
  size_t answer = kDefaultAnswerBytes;
  if (args.is_object()) {
    const auto it = args.find("maxBytes");
    // A negative, fractional or text value falls back to the default. A maxBytes of 1 MiB reserves
    // 4 MiB + 64 KiB plus the request; the cap applied first keeps the multiplication from
    // overflowing.
    if (it != args.end() && it->is_number_unsigned()) {
      // Far above the bound already: the call runs alone.
      answer = static_cast<size_t>(std::min<uint64_t>(it->get<uint64_t>(), kMaxBytes)) * 4 + (64u << 10);
    }
  }
  return answer + request_bytes;
}

void CallBudget::submit(size_t reservation, size_t request_bytes, std::function<void(bool run)> start) {
  {
    std::lock_guard lock(mutex_);
    if (!closed_) {
      waiting_.push_back({reservation, request_bytes, std::move(start)});
      waiting_bytes_ += request_bytes;
      // A moved-from std::function has an unspecified state, so it is emptied explicitly; the test
      // below relies on it to tell a queued call from a refused one.
      start = nullptr;
    }
  }
  if (start) {
    start(false);
    return;
  }
  start_what_fits();
}

void CallBudget::answered(bool started, size_t reservation, size_t line_bytes) {
  {
    std::lock_guard lock(mutex_);
    if (started) {
      // Done under the same lock as adding the line, so no other thread can start a call in the
      // gap between the two.
      counted_ -= reservation;
      --running_;
    }
    counted_ += line_bytes;
    peak_counted_ = std::max(peak_counted_, counted_);
  }
  if (started) start_what_fits();
}

void CallBudget::written(size_t line_bytes) {
  {
    std::lock_guard lock(mutex_);
    counted_ -= line_bytes;
  }
  start_what_fits();
}

void CallBudget::held(size_t bytes) {
  std::lock_guard lock(mutex_);
  held_ += bytes;
}

void CallBudget::unheld(size_t bytes) {
  std::lock_guard lock(mutex_);
  held_ -= bytes;
}

bool CallBudget::fits_locked(size_t reservation) const {
  if (running_ >= kMaxRunning) return false;
  // With no call running and nothing on its way out, the lines counted can
  // only be waiting for the turn of a call still to start: this one, or one
  // started after it. Either way only a start lets them go.
  return counted_ + reservation <= kMaxBytes || (running_ == 0 && counted_ == held_);
}

void CallBudget::start_what_fits() {
  std::unique_lock lock(mutex_);
  // Also reached from inside call.start() when a call answers at once: returning here avoids
  // recursion and keeps the starts in order.
  if (starting_) {
    look_again_ = true;
    return;
  }
  starting_ = true;
  do {
    look_again_ = false;
    while (!closed_ && !waiting_.empty() && fits_locked(waiting_.front().reservation)) {
      Waiting call = std::move(waiting_.front());
      waiting_.pop_front();
      waiting_bytes_ -= call.request_bytes;
      // Counted before the lock is released, since answered() may subtract the same amounts before
      // start returns.
      counted_ += call.reservation;
      peak_counted_ = std::max(peak_counted_, counted_);
      ++running_;
      peak_running_ = std::max(peak_running_, running_);
      shrunk_.signal();
      // The call may answer before start returns, on this thread too.
      lock.unlock();
      call.start(true);
      // Destroys the callable and what it captured while the lock is still released.
      call = {};
      lock.lock();
    }
  } while (look_again_);
  starting_ = false;
}

bool CallBudget::wait_waiting_below(size_t bytes, int stop_fd) {
  for (;;) {
    shrunk_.clear();
    {
      std::lock_guard lock(mutex_);
      if (waiting_bytes_ < bytes) return true;
    }
    pollfd p[2] = {{stop_fd, POLLIN, 0}, {shrunk_.fd(), POLLIN, 0}};
    if (::poll(p, 2, -1) > 0 && p[0].revents != 0) return false;
  }
}

void CallBudget::close() {
  std::deque<Waiting> dropped;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    // Taken out in the same locked step that sets closed_, so no submit() can queue a call that
    // would be left behind.
    dropped.swap(waiting_);
    waiting_bytes_ = 0;
  }
  shrunk_.signal();
  // These calls never entered counted_ or running_, so they must be answered with `started` false.
  for (auto& call : dropped) call.start(false);
}

size_t CallBudget::counted() const {
  std::lock_guard lock(mutex_);
  return counted_;
}

size_t CallBudget::peak_counted() const {
  std::lock_guard lock(mutex_);
  return peak_counted_;
}

size_t CallBudget::running() const {
  std::lock_guard lock(mutex_);
  return running_;
}

size_t CallBudget::peak_running() const {
  std::lock_guard lock(mutex_);
  return peak_running_;
}

}  // namespace orvane::dev_invoke
