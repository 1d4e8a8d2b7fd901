#pragma once
// The command queue between the terminal commands and one terminal thread:
// unbounded, first in first out, one sending end (kept in the terminal's
// handle) and one receiving end (kept by the thread). Either side learns when
// the other has gone: a send fails once the thread has ended, and the thread
// sees "disconnected" once the handle is dropped.
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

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
    std::lock_guard lock(q_->mutex);
    q_->sender_alive = false;
  }
  // False, with nothing queued, when the receiving thread has ended. Never blocks.
  bool send(SshTerminalCommand command) {
    std::lock_guard lock(q_->mutex);
    if (!q_->receiver_alive) return false;
    q_->items.push_back(std::move(command));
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

inline std::pair<TerminalSender, TerminalReceiver> make_terminal_queue() {
  auto q = std::make_shared<detail::TerminalQueueState>();
  return {TerminalSender(q), TerminalReceiver(q)};
}

}  // namespace orvane::ssh
