#include "launch/tunnel_relay.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include <fmt/format.h>

#include "core/desktop_log.h"
#include "launch/tunnel_texts.h"
#include "ssh/send_turn.h"
#include "util/poll_timeout.h"
#include "util/wake_fd.h"
#include "util/would_block.h"

namespace orvane::launch {
namespace {

using Clock = std::chrono::steady_clock;
using Call = ssh::SendTurn::Call;
namespace tt = tunnel_texts;

constexpr size_t kReadBytes = 65536;
// The server's side of the forward and the originator announced for it.
constexpr char kForwardHost[] = "127.0.0.1";
constexpr char kOriginatorHost[] = "127.0.0.1";
constexpr int kOriginatorPort = 22;

// Bytes read from one side and not yet written to the other. It is filled
// only when empty, so it never holds more than one read.
class ByteQueue {
 public:
  ByteQueue() : buf_(new char[kReadBytes]) {}
  bool empty() const { return begin_ == end_; }
  const char* data() const { return buf_.get() + begin_; }
  size_t size() const { return end_ - begin_; }
  // Where the next read goes; only while empty.
  char* fill_area() {
    begin_ = end_ = 0;
    return buf_.get();
  }
  void filled(size_t n) { end_ = n; }
  void drop(size_t n) { begin_ += n; }
  void clear() { begin_ = end_ = 0; }

 private:
  std::unique_ptr<char[]> buf_;
  size_t begin_ = 0;
  size_t end_ = 0;
};

void set_nodelay(int fd) {
  // Requests and answers of a page are small and come in pieces; without
  // this a second piece waits for the first one's acknowledgement.
  const int one = 1;
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Bytes waiting to be read in socket `fd`.
int unread_in(int fd) {
  int unread = 0;
  return ::ioctl(fd, FIONREAD, &unread) == 0 ? unread : 0;
}

// How a relay ended.
enum class RelayEnd {
  kFinished,  // both directions ended, every byte passed on
  kIdle,      // nothing moved for longer than the idle limit
  kBroken,    // the connection to the server failed, or fell silent
  kStopped,   // the program is stopping
};

class Relay {
 public:
  Relay(int local, ssh::BlockingSshSession& session, LIBSSH2_CHANNEL* channel, const TunnelOptions& options,
        int stop_fd)
      : local_(local),
        session_(session),
        channel_(channel),
        options_(options),
        stop_fd_(stop_fd),
        turn_(session) {}

  // Runs passes until the connection ends.
  RelayEnd run(const std::stop_token& stop) {
    const auto start = Clock::now();
    last_activity_ = start;
    drained_at_ = start;
    bool looked_again = false;
    for (;;) {
      if (stop.stop_requested()) return RelayEnd::kStopped;
      const bool moved = pass();
      if (broken_) return RelayEnd::kBroken;
      if (moved) {
        last_activity_ = Clock::now();
        looked_again = false;
        if (finished()) return RelayEnd::kFinished;
        continue;
      }
      if (finished()) return RelayEnd::kFinished;
      const auto keepalive_due = session_.next_keepalive_due();
      if (ssh::send_keepalive_if_due(session_, tt::kKeepaliveLabel)) last_activity_ = Clock::now();
      const auto now = Clock::now();
      if (now - last_activity_ > options_.idle_limit) {
        desktop_log(tt::kLogIdleTimeout);
        return RelayEnd::kIdle;
      }
      // The relay takes in whatever the server sends, also while the client
      // does not read, so the server's silence always means something.
      if (session_.peer_gone(drained_at_)) {
        desktop_log(tt::kLogPeerSilent);
        return RelayEnd::kBroken;
      }
      // The wait below ends only when a socket is ready. A keepalive call
      // may have read from the SSH socket (it finishes a key re-exchange
      // under way), and the pass's own calls may have left something inside
      // libssh2: one more pass takes that in first. Once per wake-up, so
      // that a write libssh2 keeps refusing for a reason the socket will
      // announce (a key re-exchange waiting for the server) cannot spin.
      if (!looked_again && (now >= keepalive_due || libssh2_holds_more())) {
        looked_again = true;
        continue;
      }
      looked_again = false;
      wait_for_sockets(next_check_due());
    }
  }

 private:
  // One pass over both directions in a fixed order. True when it moved data
  // or changed a state. A failure of the connection to the server sets
  // broken_.
  bool pass() {
    bool activity = false;
    write_wait_dirs_ = 0;
    read_wait_dirs_ = 0;
    turn_.begin_pass();

    // Client → queue.
    if (to_remote_.empty() && !local_closed_) {
      const ssize_t n = ::recv(local_, to_remote_.fill_area(), kReadBytes, 0);
      if (n > 0) {
        to_remote_.filled(static_cast<size_t>(n));
        activity = true;
      } else if (n == 0) {
        local_closed_ = true;
        activity = true;
      } else if (!would_block(errno)) {
        desktop_log(fmt::format(tt::kLogLocalReadFailed, os_error_text(errno)));
        local_closed_ = true;
        activity = true;
      }
    }

    // A keepalive request that is due, or owed since the socket last had no
    // room, goes out ahead of the upload's next packet: the writes below
    // would otherwise fill every room that appears, and no request would
    // ever enter the stream to tell a frozen link or a hung server from a
    // slow one. Only while no packet waits (ssh/send_turn.h); it leaves
    // whole or not at all. Like one sent while idle, it keeps the connection
    // from the idle limit.
    if (!session_.send_pending() && ssh::send_keepalive_if_due(session_, tt::kKeepaliveLabel)) activity = true;

    // Queue → channel, as much as the channel takes (one packet per call).
    // A write whose packet left only in part is made again with the same
    // bytes, which stay at the queue's front until it has taken them.
    while (!to_remote_.empty() && turn_.may(Call::kWrite)) {
      const ssize_t n = libssh2_channel_write_ex(channel_, 0, to_remote_.data(), to_remote_.size());
      turn_.made(Call::kWrite);
      if (n > 0) {
        to_remote_.drop(static_cast<size_t>(n));
        activity = true;
        continue;
      }
      if (n == 0 || n == LIBSSH2_ERROR_EAGAIN) {
        write_wait_dirs_ = libssh2_session_block_directions(session_.raw());
        break;
      }
      desktop_log(fmt::format(tt::kLogRemoteWriteFailed, display_desktop_error(session_.last_error())));
      to_remote_.clear();
      local_closed_ = true;
      activity = true;
    }

    // The client's end of file → the server.
    if (local_closed_ && to_remote_.empty() && !eof_sent_ && turn_.may(Call::kEndOfFile)) {
      const int rc = libssh2_channel_send_eof(channel_);
      turn_.made(Call::kEndOfFile);
      if (rc == 0) {
        eof_sent_ = true;
        activity = true;
      } else if (rc == LIBSSH2_ERROR_EAGAIN) {
        write_wait_dirs_ = libssh2_session_block_directions(session_.raw());
      } else {
        desktop_log(fmt::format(tt::kLogRemoteEofFailed, session_.last_error_text()));
        eof_sent_ = true;
        activity = true;
      }
    }

    // Channel → queue. While the queue is full, or once the server's data
    // has ended, a read of nothing: it takes in whatever else the server
    // sends and answers what asks for an answer (its keepalives), so that a
    // client that pauses does not leave the server thinking the relay gone.
    // libssh2 holds the data meanwhile, as much as the window lets the
    // server send.
    const auto looked_at = Clock::now();
    const int waiting_before = unread_in(session_.socket_fd());
    if (const auto most = turn_.may_read(channel_, kReadBytes)) {
      const bool take = to_local_.empty() && !remote_closed_ && *most > 0;
      const size_t len = take ? *most : 0;
      char none = 0;
      const ssize_t n =
          session_.read([&] { return libssh2_channel_read_ex(channel_, 0, take ? to_local_.fill_area() : &none, len); });
      turn_.made(Call::kRead);
      if (n > 0) {
        to_local_.filled(static_cast<size_t>(n));
        activity = true;
      } else if (n == 0 && take && libssh2_channel_eof(channel_) != 0) {
        remote_closed_ = true;
        activity = true;
      } else if (n == 0 || n == LIBSSH2_ERROR_EAGAIN) {
        // Zero without the channel's end of file (the transport was busy,
        // say with a key re-exchange) is no end: the data is still to come.
        read_wait_dirs_ = libssh2_session_block_directions(session_.raw());
      } else {
        desktop_log(fmt::format(tt::kLogRemoteReadFailed, display_desktop_error(session_.last_error())));
        broken_ = true;
        return true;
      }
    }
    // libssh2 takes in about one packet per read when it decrypts whole
    // packets only, and says would-block with more still in the socket: the
    // next pass takes the rest at once, since no poll would announce it.
    if (note_what_was_heard(looked_at, waiting_before)) activity = true;

    // Queue → client.
    while (!to_local_.empty()) {
      const ssize_t n = ::send(local_, to_local_.data(), to_local_.size(), MSG_NOSIGNAL);
      if (n > 0) {
        to_local_.drop(static_cast<size_t>(n));
        activity = true;
        continue;
      }
      if (n < 0 && would_block(errno)) break;
      desktop_log(fmt::format(tt::kLogLocalWriteFailed, os_error_text(n < 0 ? errno : EPIPE)));
      to_local_.clear();
      remote_closed_ = true;
      activity = true;
    }

    // The server's end of file → the client, after every byte before it.
    if (remote_closed_ && to_local_.empty() && !local_write_shut_) {
      (void)::shutdown(local_, SHUT_WR);
      local_write_shut_ = true;
      activity = true;
    }
    return activity;
  }

  bool finished() const { return local_closed_ && remote_closed_ && to_remote_.empty() && to_local_.empty(); }

  // Whether libssh2 holds something for this relay that no socket will
  // announce: channel data or the channel's end of file that it took off
  // the socket while doing something else, or room in the server's window
  // that a channel read took in after the pass's write was refused for the
  // lack of it.
  bool libssh2_holds_more() const {
    if (to_local_.empty() && !remote_closed_ &&
        (libssh2_poll_channel_read(channel_, 0) != 0 || libssh2_channel_eof(channel_) != 0)) {
      return true;
    }
    return !to_remote_.empty() && (write_wait_dirs_ & LIBSSH2_SESSION_BLOCK_OUTBOUND) == 0 &&
           libssh2_channel_window_write_ex(channel_, nullptr) > 0;
  }

  // When an idle relay must look again without any socket being ready: the
  // next keepalive, the idle limit, and the moment the server's silence
  // would end the connection.
  Clock::time_point next_check_due() const {
    return std::min({session_.next_keepalive_due(), last_activity_ + options_.idle_limit,
                     session_.peer_silence_due()});
  }

  // After the pass looked at the server's side at `looked_at`, with
  // `waiting_before` bytes in the SSH socket then. A channel read takes in
  // what the socket holds, unless it had to send first (a window
  // adjustment behind a write the link does not take) or waited for room:
  // bytes that have come into the socket since the last look count as heard
  // all the same, so that answers the relay cannot take in yet do not make a
  // live server look silent, while a frozen link, whose unread bytes stop
  // changing, still does. True when the read took bytes off the socket and
  // left more there.
  bool note_what_was_heard(Clock::time_point looked_at, int waiting_before) {
    const int unread = unread_in(session_.socket_fd());
    if (unread > 0 && unread != unread_bytes_) session_.note_heard(looked_at);
    unread_bytes_ = unread;
    drained_at_ = looked_at;
    return unread > 0 && unread < waiting_before;
  }

  // Waits until a socket is ready for what the last pass was blocked on, the
  // program stops, or `due` has come.
  void wait_for_sockets(Clock::time_point due) {
    pollfd p[3] = {{local_, 0, 0}, {session_.socket_fd(), 0, 0}, {stop_fd_, POLLIN, 0}};
    if (!local_closed_ && to_remote_.empty()) p[0].events |= POLLIN;
    if (!to_local_.empty()) p[0].events |= POLLOUT;
    const bool for_room = turn_.needs_room() || ((write_wait_dirs_ | read_wait_dirs_) & LIBSSH2_SESSION_BLOCK_OUTBOUND) != 0;
    if (for_room) p[1].events |= POLLOUT;
    // What the server sends is taken in by the next pass, unless that pass
    // has to wait for room in the socket first (the read must send a window
    // adjustment, or was held back): bytes already waiting in the socket
    // then wake nothing but a spin.
    if (!for_room || unread_bytes_ == 0) p[1].events |= POLLIN;
    // A socket nobody waits on is left out: its hang-up would otherwise wake
    // every poll at once.
    for (auto& fd : p) {
      if (fd.events == 0) fd.fd = -1;
    }
    (void)::poll(p, 3, poll_timeout_ms(due));
  }

  int local_;
  ssh::BlockingSshSession& session_;
  LIBSSH2_CHANNEL* channel_;
  const TunnelOptions& options_;
  int stop_fd_;
  ssh::SendTurn turn_;

  ByteQueue to_remote_;
  ByteQueue to_local_;
  bool local_closed_ = false;
  bool remote_closed_ = false;
  bool eof_sent_ = false;
  bool local_write_shut_ = false;
  bool broken_ = false;
  Clock::time_point last_activity_;
  // When the last look at the server's side began (the server's silence is
  // judged as of then), and how many bytes it left in the socket.
  Clock::time_point drained_at_;
  int unread_bytes_ = 0;

  // What libssh2 waited on in the last pass (libssh2 block directions).
  int write_wait_dirs_ = 0;
  int read_wait_dirs_ = 0;
};

// Ends the client's connection with a reset, so that it sees an error where
// an orderly end would pass for a complete answer.
void reset_connection(int fd) {
  const linger abort{1, 0};
  (void)::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
}

}  // namespace

std::expected<void, DesktopError> tunnel_connection(UniqueFd local, const RemoteConfig& cfg,
                                                    const TunnelOptions& options, TunnelLogins& logins,
                                                    std::stop_token stop) {
  // An idle relay sleeps until a socket is ready or a check falls due; a
  // stop has to end that sleep at once.
  const WakeFd stop_wake;
  if (!stop_wake.valid()) return std::unexpected(DesktopError::io(stop_wake.error()));
  const std::stop_callback on_stop(stop, [&stop_wake] { stop_wake.signal(); });

  // The stop ends a wait for the login's turn and shuts the session's
  // connection down, so that a handshake or login the server does not finish
  // ends at once; an opening it cut short is no set-up failure to log.
  auto session = open_tunnel_session(cfg, options.session, logins, stop);
  if (stop.stop_requested()) {
    if (session) session->mark_broken();
    return {};
  }
  if (!session) return std::unexpected(session.error());

  // Non-blocking from the start: libssh2's blocking wait for the server's
  // answer would give up when the next keepalive falls due.
  session->set_blocking(false);
  auto opened = ssh::open_channel_with(*session, [&] {
    return libssh2_channel_direct_tcpip_ex(session->raw(), kForwardHost, cfg.remote_port, kOriginatorHost,
                                           kOriginatorPort);
  });
  if (!opened) return std::unexpected(opened.error());
  ssh::BlockingSshChannel channel = std::move(*opened);

  set_nodelay(session->socket_fd());
  const int flags = ::fcntl(local.get(), F_GETFL);
  if (flags < 0 || ::fcntl(local.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    return std::unexpected(DesktopError::io(errno));
  }
  set_nodelay(local.get());

  Relay relay(local.get(), *session, channel.raw(), options, stop_wake.fd());
  const RelayEnd end = relay.run(stop);
  if (end == RelayEnd::kBroken || end == RelayEnd::kStopped) {
    // The answer is cut short: the client must not take it for complete.
    // The session is dropped without waiting for the server.
    reset_connection(local.get());
    session->mark_broken();
  }
  // The close waits a bounded time for the server's answer; a broken
  // session does not wait at all.
  channel.close();
  return {};
}

}  // namespace orvane::launch
