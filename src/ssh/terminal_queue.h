#pragma once
// The command queue between the terminal commands and one terminal thread:
// unbounded, first in first out, one sending end (kept in the terminal's
// handle) and one receiving end (kept by the thread). Either side learns when
// the other has gone: a send fails once the thread has ended, and the thread
// sees "disconnected" once the handle is dropped. Beside it, the stop flag
// that the handle shares with the thread.
//
// The thread sleeps in poll() between passes, so every way of telling it
// something wakes it: each send and the sender's end make the queue's
// wake_fd() readable, setting the stop flag makes its own readable.
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <variant>
#include <vector>

#include "util/wake_fd.h"

namespace orvane::ssh {

struct TerminalInput {
  std::vector<uint8_t> bytes;
};
struct TerminalResize {
  uint32_t cols = 0;
  uint32_t rows = 0;
};
struct TerminalClose {};
using SshTerminalCommand = std::variant<TerminalInput, TerminalResize, TerminalClose>;

namespace detail {
struct TerminalQueueState {
  std::mutex mutex;
  std::deque<SshTerminalCommand> items;  // guarded by mutex
  bool sender_alive = true;              // guarded by mutex
  bool receiver_alive = true;            // guarded by mutex
  WakeFd wake;                           // signalled after every change by the sender
};
}  // namespace detail

class TerminalSender {
 public:
  explicit TerminalSender(std::shared_ptr<detail::TerminalQueueState> q) : q_(std::move(q)) {}
  TerminalSender(TerminalSender&&) noexcept = default;
  TerminalSender& operator=(TerminalSender&&) = delete;
  TerminalSender(const TerminalSender&) = delete;
  ~TerminalSender() {
    if (!q_) return;
    {
      std::lock_guard lock(q_->mutex);
      q_->sender_alive = false;
    }
    q_->wake.signal();
  }
  // False, with nothing queued, when the receiving thread has ended. Never blocks.
  bool send(SshTerminalCommand command) {
    {
      std::lock_guard lock(q_->mutex);
      if (!q_->receiver_alive) return false;
      q_->items.push_back(std::move(command));
    }
    q_->wake.signal();
    return true;
  }

 private:
  std::shared_ptr<detail::TerminalQueueState> q_;
};

class TerminalReceiver {
 public:
  explicit TerminalReceiver(std::shared_ptr<detail::TerminalQueueState> q) : q_(std::move(q)) {}
  TerminalReceiver(TerminalReceiver&&) noexcept = default;
  TerminalReceiver& operator=(TerminalReceiver&&) = delete;
  TerminalReceiver(const TerminalReceiver&) = delete;
  ~TerminalReceiver() {
    if (!q_) return;
    std::lock_guard lock(q_->mutex);
    q_->receiver_alive = false;
    q_->items.clear();
  }

  // Readable after a send or the sender's end, until clear_wake(). -1 when
  // the system gave no descriptor for it (wake_error() says why).
  int wake_fd() const { return q_->wake.fd(); }
  int wake_error() const { return q_->wake.error(); }
  // Call before draining with try_receive: whatever is sent after this call
  // makes wake_fd() readable again.
  void clear_wake() { q_->wake.clear(); }

  enum class Status { kItem, kEmpty, kDisconnected };
  // Takes the next command without waiting. Items queued before the sender
  // went away are still delivered.
  Status try_receive(SshTerminalCommand& out) {
    std::lock_guard lock(q_->mutex);
    if (!q_->items.empty()) {
      out = std::move(q_->items.front());
      q_->items.pop_front();
      return Status::kItem;
    }
    return q_->sender_alive ? Status::kEmpty : Status::kDisconnected;
  }

 private:
  std::shared_ptr<detail::TerminalQueueState> q_;
};

// The stop flag shared by a terminal's handle and its thread: set by the
// commands that end the terminal, and by the thread itself on Close or a
// disconnected queue; the thread looks at it at the start of every pass.
// Setting it wakes the thread from its idle wait. Any thread.
class TerminalStopFlag {
 public:
  void set() {
    source_.request_stop();
    wake_.signal();
  }
  bool is_set() const { return source_.stop_requested(); }
  // Stop requested once set: ends a connection attempt under way.
  std::stop_token token() const { return source_.get_token(); }
  // Readable once set; -1 when the system gave no descriptor for it
  // (wake_error() says why).
  int wake_fd() const { return wake_.fd(); }
  int wake_error() const { return wake_.error(); }

 private:
  std::stop_source source_;
  WakeFd wake_;
};

inline std::pair<TerminalSender, TerminalReceiver> make_terminal_queue() {
  auto q = std::make_shared<detail::TerminalQueueState>();
  return {TerminalSender(q), TerminalReceiver(q)};
}

}  // namespace orvane::ssh
