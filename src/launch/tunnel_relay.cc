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
#include "util/poll_timeout.h"
#include "util/wake_fd.h"
#include "util/would_block.h"

namespace orvane::launch {
namespace {

using Clock = std::chrono::steady_clock;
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

class Relay {
 public:
  Relay(int local, ssh::BlockingSshSession& session, LIBSSH2_CHANNEL* channel, const TunnelOptions& options,
        int stop_fd)
      : local_(local), session_(session), channel_(channel), options_(options), stop_fd_(stop_fd) {}

  // Runs passes until the connection ends. True when it ended because the
  // server fell silent or the program is stopping (`stop`, which also makes
  // the stop descriptor readable): the session is then broken and is
  // dropped without waiting for the server.
  bool run(const std::stop_token& stop) {
    const auto start = Clock::now();
    last_activity_ = start;
    drained_at_ = start;
    bool looked_again = false;
    for (;;) {
      if (stop.stop_requested()) return true;
      if (pass()) {
        last_activity_ = Clock::now();
        looked_again = false;
        if (finished()) return false;
        continue;
      }
      if (finished()) return false;
      const auto keepalive_due = session_.next_keepalive_due();
      if (ssh::send_keepalive_if_due(session_, tt::kKeepaliveLabel)) last_activity_ = Clock::now();
      const auto now = Clock::now();
      if (now - last_activity_ > options_.idle_limit) {
        desktop_log(tt::kLogIdleTimeout);
        return false;
      }
      // Only while the pass read from the server is its silence news: a
      // connection whose client has stopped reading leaves the server's
      // keepalive answers unread on purpose.
      if (read_channel_ && session_.peer_gone(drained_at_)) {
        desktop_log(tt::kLogPeerSilent);
        return true;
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
  // or changed a state.
  bool pass() {
    bool activity = false;
    read_channel_ = false;
    write_wait_dirs_ = 0;
    read_wait_dirs_ = 0;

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

    // Queue → channel, as much as the channel takes (one packet per call).
    while (!to_remote_.empty()) {
      const ssize_t n = libssh2_channel_write_ex(channel_, 0, to_remote_.data(), to_remote_.size());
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
    if (local_closed_ && to_remote_.empty() && !eof_sent_) {
      const int rc = libssh2_channel_send_eof(channel_);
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

    // Channel → queue.
    if (to_local_.empty() && !remote_closed_) {
      read_channel_ = true;
      const auto looked_at = Clock::now();
      const ssize_t n = libssh2_channel_read_ex(channel_, 0, to_local_.fill_area(), kReadBytes);
      note_what_was_heard(looked_at);
      if (n > 0) {
        to_local_.filled(static_cast<size_t>(n));
        activity = true;
      } else if (n == 0 && libssh2_channel_eof(channel_) != 0) {
        remote_closed_ = true;
        activity = true;
      } else if (n == 0 || n == LIBSSH2_ERROR_EAGAIN) {
        // Zero without the channel's end of file (the transport was busy,
        // say with a key re-exchange) is no end: the data is still to come.
        read_wait_dirs_ = libssh2_session_block_directions(session_.raw());
      } else {
        desktop_log(fmt::format(tt::kLogRemoteReadFailed, display_desktop_error(session_.last_error())));
        remote_closed_ = true;
        activity = true;
      }
    }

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
  // next keepalive, the idle limit, and, while the relay reads from the
  // server, the moment its silence would end the connection.
  Clock::time_point next_check_due() const {
    auto due = std::min(session_.next_keepalive_due(), last_activity_ + options_.idle_limit);
    if (read_channel_) due = std::min(due, session_.peer_silence_due());
    return due;
  }

  // After a channel read that began at `looked_at`. The read takes in
  // everything the socket holds, unless it had to send first (a window
  // adjustment behind a write the link does not take); bytes that have come
  // into the socket since the last look count as heard all the same, so that
  // answers the relay cannot take in yet do not make a live server look
  // silent, while a frozen link, whose unread bytes stop changing, still
  // does.
  void note_what_was_heard(Clock::time_point looked_at) {
    int unread = 0;
    if (::ioctl(session_.socket_fd(), FIONREAD, &unread) == 0) {
      if (unread > 0 && unread != unread_bytes_) session_.note_heard(looked_at);
      unread_bytes_ = unread;
    }
    drained_at_ = looked_at;
  }

  // Waits until a socket is ready for what the last pass was blocked on, the
  // program stops, or `due` has come.
  void wait_for_sockets(Clock::time_point due) {
    pollfd p[3] = {{local_, 0, 0}, {session_.socket_fd(), 0, 0}, {stop_fd_, POLLIN, 0}};
    if (!local_closed_ && to_remote_.empty()) p[0].events |= POLLIN;
    if (!to_local_.empty()) p[0].events |= POLLOUT;
    if (read_channel_) p[1].events |= POLLIN;
    for (const int dirs : {write_wait_dirs_, read_wait_dirs_}) {
      if ((dirs & LIBSSH2_SESSION_BLOCK_INBOUND) != 0) p[1].events |= POLLIN;
      if ((dirs & LIBSSH2_SESSION_BLOCK_OUTBOUND) != 0) p[1].events |= POLLOUT;
    }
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

  ByteQueue to_remote_;
  ByteQueue to_local_;
  bool local_closed_ = false;
  bool remote_closed_ = false;
  bool eof_sent_ = false;
  bool local_write_shut_ = false;
  Clock::time_point last_activity_;
  // When the last channel read began (the server's silence is judged as of
  // then), and how many bytes it left in the socket.
  Clock::time_point drained_at_;
  int unread_bytes_ = 0;

  // What the last pass did and waited on (libssh2 block directions).
  bool read_channel_ = false;
  int write_wait_dirs_ = 0;
  int read_wait_dirs_ = 0;
};

}  // namespace

std::expected<void, DesktopError> tunnel_connection(UniqueFd local, const RemoteConfig& cfg,
                                                    const TunnelOptions& options, std::stop_token stop) {
  // An idle relay sleeps until a socket is ready or a check falls due; a
  // stop has to end that sleep at once.
  const WakeFd stop_wake;
  if (!stop_wake.valid()) return std::unexpected(DesktopError::io(stop_wake.error()));
  const std::stop_callback on_stop(stop, [&stop_wake] { stop_wake.signal(); });

  auto session = ssh::open_ssh_session(cfg, options.session);
  if (!session) return std::unexpected(session.error());
  if (stop.stop_requested()) {
    session->mark_broken();
    return {};
  }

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
  if (relay.run(stop)) session->mark_broken();
  // The close waits a bounded time for the server's answer; a broken
  // session does not wait at all.
  channel.close();
  return {};
}

}  // namespace orvane::launch
