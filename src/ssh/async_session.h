#pragma once
// One connection of the asynchronous SSH stack, on libssh.
//
// libssh has no event loop of its own, and a session may be used by only one
// thread at a time. So every connection has an owner thread that makes all
// libssh calls for it: callers hand it work through call() and wait for the
// result. Between calls the owner watches the socket: incoming packets are
// processed at once (channel data reaches its channel's inbox, the server's
// requests are answered), what libssh holds for the socket goes out as the
// socket takes it, and after 20 s without data from the server a keepalive
// request goes out.
//
// The socket is non-blocking from the end of the handshake on, so the owner
// never waits for a link to drain: a stop, a cancel, incoming data and
// keepalives never queue behind a send to a slow or frozen peer. What the
// owner does wait for is an answer a call asks for (a channel open, a
// request's reply, the login): a watchdog thread ends the connection when
// the server has been silent for four keepalive intervals (80 s, see
// ssh/async_silence.h) by shutting the socket down, which makes such a wait
// return at once; shut_down() does the same for cancellation. Nothing can
// therefore wait forever on a dead peer.
//
// Handles (AsyncSshHandle) and the channels opened on them keep the
// connection alive; when the last one is dropped the connection sends the SSH
// disconnect without waiting, frees the session and closes the socket.
#include <libssh/libssh.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

#include "ssh/async_inbox.h"
#include "ssh/async_silence.h"
#include "util/wake_fd.h"

namespace orvane::ssh {

struct AsyncSshTimings {
  // After this long without any data from the server a keepalive request is
  // sent; any data from the server starts the interval again.
  std::chrono::milliseconds keepalive_interval{20'000};
  // The connection ends when the interval expires once more after this many
  // keepalives went unanswered (at 4 × 20 s = 80 s of silence).
  int max_unanswered_keepalives = 3;
};

class AsyncSshConnection {
 public:
  // Takes over `session` (configured, not yet connected; freed by the
  // connection) and the connected socket `fd` (libssh works on a duplicate;
  // both are closed by the connection), and starts the owner and watchdog
  // threads. The watchdog runs from here on, so the handshake is bounded too.
  // Fails (with the system's text) only when the process is out of
  // descriptors; `session` and `fd` are then freed and closed.
  static std::expected<std::shared_ptr<AsyncSshConnection>, std::string> start(ssh_session session, int fd,
                                                                               const AsyncSshTimings& timings);

  // Runs what is still queued, sends the SSH disconnect without waiting,
  // frees the session, closes the socket and joins both threads.
  ~AsyncSshConnection();

  AsyncSshConnection(const AsyncSshConnection&) = delete;
  AsyncSshConnection& operator=(const AsyncSshConnection&) = delete;

  // Runs fn(session) on the owner thread and returns its result; calls from
  // several threads run one after another in arrival order. From the owner
  // thread itself (inside another call) fn runs at once. Any thread.
  template <class Fn>
  std::invoke_result_t<Fn&, ssh_session> call(Fn&& fn) {
    using Result = std::invoke_result_t<Fn&, ssh_session>;
    if (std::this_thread::get_id() == owner_id_) return fn(session_);
    std::packaged_task<Result()> task([&] { return fn(session_); });
    auto result = task.get_future();
    post([&task] { task(); });
    return result.get();
  }

  // Ends the connection at once (the first reason wins): the socket is reset
  // (abort_connection: what it still held for the server is dropped) so
  // blocked libssh calls return, channel inboxes end, and later failures
  // report `reason` (see error_text). Any thread.
  void shut_down(std::string_view reason);

  // True once the connection has ended, by shut_down, the watchdog or the
  // server closing it. Any thread.
  bool ended() const { return ended_.load(); }

  // Why the connection ended; empty while it has not. Any thread.
  std::string end_reason() const;

  // The text for the failure of the last libssh call: the reason the
  // connection ended, once it has, else libssh's own error text. Owner
  // thread only (inside call).
  std::string error_text() const;

  // Runs libssh's handshake (identification and key exchange) on the owner
  // thread; on success the owner starts processing incoming packets and
  // sending keepalives between calls. The error is error_text(). Any thread;
  // call once.
  std::expected<void, std::string> handshake();
  // True after a failed handshake in which the peer sent bytes but no SSH
  // identification: it is not an SSH server. Any thread.
  bool answered_not_ssh() const { return answered_not_ssh_.load(); }

  // Lets `inbox` know when the connection ends. Any thread.
  void watch_inbox(const std::shared_ptr<ChannelInbox>& inbox);

  // True while libssh holds bytes of ours that the socket has not taken yet,
  // as the owner last saw it: whatever is sent now goes out behind them.
  // Any thread.
  bool holds_output() const { return output_held_now_.load(); }

  // Nudges `inbox` (ChannelInbox::nudge) whenever libssh has handed the
  // socket everything it held, for a writer that hands libssh more only
  // then: the owner never waits for a link to drain, so such a writer waits
  // on its own thread. Any thread.
  void nudge_when_drained(const std::shared_ptr<ChannelInbox>& inbox);

  // The connection's socket, for a thread that waits until it takes bytes
  // again (POLLOUT) while libssh holds data for it, or that sets a socket
  // option (limit_unsent_bytes). Nobody but libssh reads or writes it, and
  // it stays non-blocking. Any thread.
  int socket_fd() const { return fd_; }

 private:
  AsyncSshConnection(ssh_session session, int fd, int libssh_fd, WakeFd wake, const AsyncSshTimings& timings);

  void post(std::function<void()> job);
  void wake();
  void owner_loop();
  void wait_and_service();
  // True when it read any byte.
  bool process_incoming();
  void send_keepalive_if_due();
  // How long the owner's next wait may last (-1: until woken).
  int keepalive_wait_ms() const;
  // libssh holds bytes that the socket has not taken yet.
  bool libssh_holds_output() const;
  void watchdog_loop();
  void end_inboxes();
  // Nudges the drain watchers once libssh no longer holds what it held.
  void note_output_state();

  ssh_session session_;
  const int fd_;         // ours; libssh has a duplicate
  const int libssh_fd_;  // the duplicate, libssh's from the handshake on
  const WakeFd wake_;  // wakes the owner for new work
  const AsyncSshTimings timings_;
  const std::chrono::milliseconds tick_;

  mutable std::mutex mu_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::string end_reason_;
  std::vector<std::weak_ptr<ChannelInbox>> inboxes_;
  std::vector<std::weak_ptr<ChannelInbox>> drain_watchers_;
  std::atomic<bool> ended_{false};
  // output_held_, for other threads.
  std::atomic<bool> output_held_now_{false};
  // The keepalive request the server was last left owing, written by the
  // owner, read by the watchdog.
  std::optional<OpenRequest> open_request_;

  // Owner thread only.
  bool handshake_started_ = false;
  std::atomic<bool> answered_not_ssh_ = false;
  bool established_ = false;
  // libssh held bytes for the socket when the owner last looked.
  bool output_held_ = false;
  KeepaliveSchedule keepalives_;
  // Bytes libssh has read from the socket (libssh counts them).
  ssh_counter_struct socket_counter_{};
  // Set when a pass read nothing although the socket was readable, so the
  // next wait does not ask for input instead of spinning on it.
  bool skip_input_once_ = false;

  std::mutex watchdog_mu_;
  std::condition_variable watchdog_cv_;
  bool watchdog_stop_ = false;

  std::thread owner_;
  std::thread::id owner_id_;
  std::thread watchdog_;
};

// The authenticated connection handed to callers; channels keep it alive too.
using AsyncSshHandle = std::shared_ptr<AsyncSshConnection>;

}  // namespace orvane::ssh
