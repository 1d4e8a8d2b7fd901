#pragma once
// The messages a channel of the asynchronous SSH stack receives, and the queue
// that carries them from the connection's owner thread to the channel's reader.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "util/wake_fd.h"

namespace orvane::ssh {

enum class ChannelMessageKind {
  kData,          // bytes on the standard output stream
  kExtendedData,  // bytes on the standard error stream
  kExitStatus,    // the command's exit status
  kEof,           // the server sends no more data
  kClose,         // the server closed the channel
  kEnded,         // no message will come any more (closed, or the connection ended)
  kTimedOut,      // nothing arrived within the time the reader gave
};

struct ChannelMessage {
  ChannelMessageKind kind = ChannelMessageKind::kEnded;
  std::string data;          // kData, kExtendedData
  uint32_t exit_status = 0;  // kExitStatus
};

// A queue of channel messages. The owner thread pushes, one reader pops; the
// queue is unbounded because the channel's SSH window bounds what the server
// may send before the reader has taken it. Safe from any thread.
class ChannelInbox {
 public:
  // Adds a message; after kClose the inbox ends.
  void push(ChannelMessage message);
  // Says that no further message will come. Idempotent.
  void end();
  // The next message; kEnded once the inbox has ended and is empty; kTimedOut
  // when nothing arrived within `timeout`.
  ChannelMessage next(std::chrono::milliseconds timeout);
  // As next(), without a time limit; nudges do not end this wait.
  ChannelMessage next();
  // Ends a reader's wait in next(timeout) early, with kTimedOut when no
  // message came meanwhile, so that it looks again at a state of its own
  // (a channel that can take more of a write). Idempotent until taken.
  void nudge();
  // Signals `wake` after every push and at the end as well, for a reader
  // that sleeps in poll() beside other descriptors.
  void signal_on_change(std::shared_ptr<const WakeFd> wake);

 private:
  ChannelMessage take_locked();

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<ChannelMessage> queue_;
  bool ended_ = false;
  bool nudged_ = false;
  std::shared_ptr<const WakeFd> wake_;
};

}  // namespace orvane::ssh
