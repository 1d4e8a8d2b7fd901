#pragma once
// The blocking SSH stack on libssh2: one TCP socket and one authenticated
// libssh2 session per operation (terminal, tunnelled connection, deployment
// step). Nothing is pooled; a failed or closed session is dropped and the next
// operation opens a new one.
//
// A session and the channels opened on it belong to the thread that opened it.
#include <libssh2.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/desktop_error.h"
#include "core/remote_config.h"
#include "ssh/channel_progress.h"
#include "ssh/texts.h"

namespace orvane::ssh {

// How long the blocking stack waits for a peer. The defaults are the
// program's; tests shorten them.
struct SessionTimings {
  // Socket read and write time-outs, and the longest one libssh2 call may
  // wait for the peer before it fails. A wait of the non-blocking loops
  // counts it from the later of its start and the last moment the server's
  // host took bytes of ours that the server needs before it can answer, and
  // holds it while the server may not have them yet (WaitBound::io_timeout).
  std::chrono::milliseconds io_timeout{30000};
  // Keepalive requests (want-reply) from send_keepalive. libssh2 sends them
  // at most every 2 s: a session opened with 1 s uses 2 s (timings() says so).
  std::chrono::seconds keepalive_interval{20};
  // A peer that answers none of this many keepalive requests (at least one)
  // within an interval after the last is gone: (this + 1) intervals of
  // silence on a schedule kept.
  int max_unanswered_keepalives = 3;
  // The longest one teardown step (closing or freeing a channel, freeing the
  // session) waits for the peer: to take what is still queued for it, and to
  // answer a channel close. After that the connection is shut down and the
  // step finishes without the peer.
  std::chrono::milliseconds teardown_timeout{2000};
};

namespace detail {
struct SessionCore;
}

// One authenticated libssh2 session and its socket. Movable, not copyable.
// The session and socket are released when the session and every channel
// opened through it (BlockingSshChannel) are gone; no SSH disconnect message is
// sent, and the release waits at most the teardown time-out for the peer.
class BlockingSshSession {
 public:
  explicit BlockingSshSession(std::shared_ptr<detail::SessionCore> core) : core_(std::move(core)) {}

  LIBSSH2_SESSION* raw() const;
  int socket_fd() const;
  const SessionTimings& timings() const;

  // Blocking (the default) or non-blocking libssh2 calls.
  void set_blocking(bool blocking);

  // The session's last libssh2 error as "[Session(<code>)] <message>".
  std::string last_error_text() const;
  // The same as a blocking-SSH DesktopError. A time-out or socket failure
  // also marks the session broken.
  DesktopError last_error() const;

  // Counts the server as heard from at `at`: bytes it sent have reached the
  // socket, though libssh2 has not read them yet.
  void note_heard(std::chrono::steady_clock::time_point at);
  // Looks at the bytes waiting unread in the socket: more or other ones than
  // at the last look count as hearing from the server now. Returns how many
  // wait. For waits that cannot take them in (the socket has no room for
  // the read's window adjustment, or a packet waits to be finished).
  int note_unread();
  // True when the server has left keepalive requests unanswered for longer
  // than the keepalive bounds allow: the connection is dead even if the
  // socket does not say so. Counted in requests, as OpenSSH's
  // ServerAliveCountMax counts them, not in time: at least
  // max_unanswered_keepalives requests have gone out since the server was
  // last heard from, a whole interval has passed since the last one, and
  // nothing has come from the server for (max_unanswered_keepalives + 1)
  // intervals (as OpenSSH's client, which counts an interval only when
  // nothing came in it), as of `as_of`, the start of the last read of the
  // socket (which took in whatever the server had sent before it). A pause of this process or of
  // the whole machine (a loaded or suspended one), however long, sends no
  // request, so the server is never blamed for it; on a schedule kept, a
  // dead server is found after (max_unanswered_keepalives + 1) intervals.
  // While our bytes wait in the socket, bytes the server's host takes off it
  // count as hearing from the server (a link that drains slowly is not a
  // silent one), but only those ahead of the first keepalive request the
  // server has not answered: its host's kernel acknowledges the request and
  // what follows it while the server itself is hung. Nor does a request
  // count that is the last thing sent, answered or not.
  bool peer_gone(std::chrono::steady_clock::time_point as_of = std::chrono::steady_clock::now()) const;
  // Sends a keepalive request (want-reply) once one keepalive interval has
  // passed since the last, noting when it went out; none while
  // max_unanswered_keepalives are out unanswered. True when one went out:
  // its bytes left for the socket, not merely libssh2 said so (it also does
  // when another packet still waits for the socket). While the socket takes
  // no more bytes, none is sent, but the server's silence is counted as if
  // one had been: it has not taken what waits for it. A failure is libssh2's
  // error code in `error` (0 otherwise) and shows in the next call.
  bool send_keepalive(int* error = nullptr);
  // Declares the connection dead: the release then closes the socket first,
  // so that libssh2 does not wait for a peer that will not answer.
  void mark_broken();

  // Makes `call`, one libssh2 call on this session, and returns what it
  // returned. Bytes the call sent while it said would-block and left no
  // packet of its own waiting were libssh2's own doing: its answers to the
  // server's requests (the server's keepalives, which it sends while the
  // program it runs hangs) and window adjustments made while it read. The
  // server needs none of them before it can answer, so their host taking
  // them never counts as hearing from the server (peer_gone, WaitBound).
  template <class Call>
  auto call(Call c) -> decltype(c()) {
    const uint64_t before = bytes_sent();
    auto rc = c();
    if (rc == LIBSSH2_ERROR_EAGAIN && !send_pending()) {
      note_libssh2_sends(before);
    } else if (bytes_sent() != before) {
      note_caller_sent();
    }
    return rc;
  }
  // The same for a channel read, which sends nothing of the caller's: all
  // it sends is libssh2's own, whatever it returns (the rest of a packet it
  // left waiting goes out with the next read, ssh/send_turn.h).
  template <class Call>
  auto read(Call c) -> decltype(c()) {
    const uint64_t before = bytes_sent();
    auto rc = c();
    note_libssh2_sends(before);
    return rc;
  }

  // libssh2 holds a packet that the socket took only in part, or not at
  // all. Until its rest has left, libssh2 refuses to send any other, and
  // only the call that built it, made again, sends that rest (see
  // ssh/send_turn.h for what a loop may call meanwhile).
  bool send_pending() const;
  // The socket takes a whole small packet now (a keepalive, an end of file,
  // an answer to a request of the server): it has room for a third of its
  // send buffer at least, which is thousands of bytes.
  bool has_room() const;

  // For loops that sleep on the socket between keepalives: when
  // send_keepalive may send the next request, or time_point::max() while
  // none can go out (no interval, or as many as may go unanswered are out
  // and the server has not been heard from since).
  std::chrono::steady_clock::time_point next_keepalive_due() const;
  // The earliest `as_of` at which peer_gone can turn true unless the server
  // is heard from first, or time_point::max() while it cannot before another
  // request has gone out (next_keepalive_due).
  std::chrono::steady_clock::time_point peer_silence_due() const;

  // The last moment the server's host took bytes of ours that count as
  // hearing from the server (peer_gone's rule), as of the last look at the
  // socket (peer_gone, send_keepalive); time_point{} before any.
  std::chrono::steady_clock::time_point host_took_at() const;
  // The last look at the socket (peer_gone, send_keepalive) at which bytes
  // of the caller's waited in its send queue: the server cannot have had
  // them, and only the keepalive rule (peer_gone) can tell a dead server
  // from a slow link. time_point{} without keepalives.
  std::chrono::steady_clock::time_point unsettled_at() const;

  const std::shared_ptr<detail::SessionCore>& core() const { return core_; }

 private:
  uint64_t bytes_sent() const;
  // Sends a keepalive request now (the socket has room, no packet waits);
  // true when its bytes left.
  bool send_request(std::chrono::steady_clock::time_point now, int* error);
  // Notes the bytes sent since bytes_sent() said `from` as libssh2's own.
  void note_libssh2_sends(uint64_t from);
  // Notes that a call sent bytes of the caller's (WaitBound::io_timeout).
  void note_caller_sent();

  std::shared_ptr<detail::SessionCore> core_;
};

// A libssh2 channel that keeps its session alive; freed on destruction. Its
// release never waits longer than the session's teardown time-out, whatever
// the peer does.
class BlockingSshChannel {
 public:
  BlockingSshChannel() = default;
  BlockingSshChannel(std::shared_ptr<detail::SessionCore> core, LIBSSH2_CHANNEL* channel)
      : core_(std::move(core)), channel_(channel) {}
  BlockingSshChannel(BlockingSshChannel&& other) noexcept;
  BlockingSshChannel& operator=(BlockingSshChannel&& other) noexcept;
  BlockingSshChannel(const BlockingSshChannel&) = delete;
  BlockingSshChannel& operator=(const BlockingSshChannel&) = delete;
  ~BlockingSshChannel();

  LIBSSH2_CHANNEL* raw() const { return channel_; }
  explicit operator bool() const { return channel_ != nullptr; }
  // Closes the channel (libssh2_channel_close: end of file, close, and the
  // peer's close). Waits at most the session's teardown time-out; a peer that
  // has not finished by then has the connection shut down, so that the
  // session is broken afterwards. A failure is ignored: the channel is only
  // freed after this. Leaves the session's blocking mode as it was.
  void close();
  // Frees the channel now (libssh2_channel_free, which closes it first when
  // it is still open), within the same bound as close().
  void reset();

 private:
  std::shared_ptr<detail::SessionCore> core_;
  LIBSSH2_CHANNEL* channel_ = nullptr;
};

// What ends a wait for the server, besides the keepalive bounds (peer_gone):
// a hard deadline, or the session's I/O time-out for the server's answer.
class WaitBound {
 public:
  using Clock = std::chrono::steady_clock;
  // Ends at `deadline`, whatever the link and the server do: a clean-up's
  // bound, a caller's own limit, or none (time_point::max()).
  WaitBound(Clock::time_point deadline) : deadline_(deadline) {}  // NOLINT(google-explicit-constructor)
  // The session's I/O time-out for the server's answer, counted from now or
  // from the last moment the server's host took bytes of ours that count as
  // hearing from the server (host_took_at), whichever is later: behind a
  // slow link the server can answer only once what we sent before has
  // crossed, and a socket can hold minutes of such a link. Those bytes are
  // never a keepalive request that was the last thing sent, nor one the
  // server has left unanswered or what follows it; nor do the server's
  // answers to keepalives count: a server that answers them while its
  // remote program hangs still fails the wait once the time-out has passed
  // after its host took the last of our bytes. Nor does it run while the
  // server may not yet have what we sent (BlockingSshSession::unsettled_at:
  // our bytes wait in the socket, or our last keepalive request has no
  // answer yet): a hop that buffers in front of a slow link takes nothing
  // for longer than the time-out while it drains, and then only the
  // keepalive rule (peer_gone) tells a dead server from a slow link.
  static WaitBound io_timeout();
  // The same for a wait on `channel`: the server's own progress on it (a
  // window adjustment, data, its end of file, an exit status;
  // ssh/channel_progress.h) also counts as hearing from the server, as
  // late as the wait sees it. Behind a relay that takes our bytes at once
  // and carries them on at a slow link's rate, the host stops taking bytes
  // long before the server has them, while the server's window adjustments
  // keep coming; a remote program that stops taking them makes none.
  static WaitBound io_timeout(LIBSSH2_CHANNEL* channel);
  // When the wait gives up, as of the session's last look at its socket;
  // an I/O time-out's only ever moves later, so a wait asks each time round.
  Clock::time_point deadline(const BlockingSshSession& session) const;

  // The same bound for a wait on `what` (a noun phrase: "the remote scp's
  // answer"), which the error of a server that stopped answering names
  // (texts::kServerStoppedAnswering); texts::kWaitServerAnswer by default.
  WaitBound waiting_for(const char* what) const {
    WaitBound bound = *this;
    bound.what_ = what;
    return bound;
  }
  const char* what() const { return what_; }
  bool is_io_timeout() const { return io_; }
  // The channel a wait is on (io_timeout(channel)), or nullptr.
  LIBSSH2_CHANNEL* channel() const { return raw_channel_; }

 private:
  Clock::time_point deadline_;  // for an I/O time-out: the wait's start
  bool io_ = false;
  const char* what_ = texts::kWaitServerAnswer;
  // For a wait on a channel: its signs, and when they last moved.
  mutable std::optional<ChannelProgress> channel_;
  LIBSSH2_CHANNEL* raw_channel_ = nullptr;
  mutable Clock::time_point channel_moved_{};
  // For an I/O time-out: the first keepalive request after the wait's start
  // and the caller's last bytes, and when the server answered it.
  mutable Clock::time_point probe_at_{};
  mutable std::optional<Clock::time_point> answered_at_;
  mutable Clock::time_point data_seen_{};  // the server's last data, as of the last look
};

// Opens a "session" channel with libssh2's default window and packet size,
// or fails with the blocking-SSH error. On a non-blocking session it waits as
// finish_nonblocking_step does, until `deadline` (the session's I/O time-out,
// WaitBound::io_timeout, when none is given).
std::expected<BlockingSshChannel, DesktopError> open_session_channel(
    BlockingSshSession& session, std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

// Connects to cfg.host:cfg.port, runs the SSH handshake, checks the host key
// against ~/.ssh/known_hosts (a new host is added; while another connection
// of this process meets the same new host, this one waits for it before the
// handshake, for at most the I/O time-out: ssh/first_contact.h), and
// authenticates: key
// files first (the explicit `privateKey`, else the default keys), each retried
// with the password as passphrase only when it could not be read without one,
// then the password. Errors: an I/O error for the socket steps, a blocking-SSH
// error for the handshake, a message for the host key and for every
// authentication failure (texts in ssh/texts.h). Writes nothing to the log.
// Blocks the calling thread for at most about the time-outs of `timings` per
// step (name resolution and TCP connect keep the system's own time-outs).
// Once `stop` is requested (program shutdown), a TCP connect under way ends
// at once, and the connection is shut down for good, whatever the session
// is doing: every wait on the server then ends with an error at once.
std::expected<BlockingSshSession, DesktopError> open_ssh_session(const RemoteConfig& cfg,
                                                                 const SessionTimings& timings = {},
                                                                 std::stop_token stop = {});

// The error of a server that stopped answering while a step waited for
// `what` (texts::kServerStoppedAnswering): it left keepalive requests
// unanswered past the keepalive bounds (peer_gone), or, where `io_timeout`,
// nothing came for the I/O time-out of a WaitBound. An I/O error.
DesktopError server_stopped_answering(const BlockingSshSession& session, const char* what, bool io_timeout = false);

// For loops that drive a non-blocking session: waits until the socket is
// ready for what libssh2 last waited on (at most about a second), sending a
// keepalive request first when one is due (libssh2's own schedule, which
// needs no desktop.log line). Fails with server_stopped_answering, and marks
// the session broken, once the server has been silent for longer than the
// keepalive bounds (peer_gone): a quiet command on a live server answers
// keepalives and goes on; a dead server does not.
std::expected<void, DesktopError> wait_for_session_socket(BlockingSshSession& session);
// The same, bounded by `bound` as well: once it has passed, fails with
// server_stopped_answering (what the bound waits for; the I/O time-out, or
// "no answer in time" for a fixed deadline) and marks the session broken.
std::expected<void, DesktopError> wait_for_session_socket(BlockingSshSession& session, const WaitBound& bound);

// As wait_for_session_socket, but waits until the socket takes bytes
// (BlockingSshSession::has_room), whatever libssh2 last waited on.
std::expected<void, DesktopError> wait_for_session_room(BlockingSshSession& session, const WaitBound& bound);

// Calls `step`, one libssh2 call on a non-blocking session that gives an int
// or ssize_t, until it stops saying "would block", waiting for the socket in
// between. Keepalives go out while it waits, so a server that is slow to
// answer is waited for; the step fails once the server is gone or once
// `bound` has passed. libssh2's blocking mode is no substitute: its waits
// give up when the next keepalive falls due.
//
// The step is called only when the socket has room, or again to finish the
// packet it left waiting (ssh/send_turn.h): whatever it comes across may need
// an answer that libssh2 builds on its stack, which must leave whole; and
// nothing else is sent between a would-block and the step's next call.
template <class Step>
auto finish_nonblocking_step(BlockingSshSession& session, Step step, const WaitBound& bound)
    -> std::expected<decltype(step()), DesktopError> {
  for (;;) {
    if (!session.send_pending()) {
      if (!session.has_room()) {
        if (auto w = wait_for_session_room(session, bound); !w) return std::unexpected(w.error());
        continue;
      }
      // A keepalive request that is due goes out ahead of the step's next
      // packet: a step that keeps the socket full (an upload) would
      // otherwise leave no room for it at any wait, and no request would
      // ever enter the stream to tell a hung server from a live one.
      (void)session.send_keepalive();
    }
    const auto rc = session.call(step);
    if (rc != LIBSSH2_ERROR_EAGAIN) return rc;
    if (auto w = wait_for_session_socket(session, bound); !w) return std::unexpected(w.error());
  }
}

// The same within the session's I/O time-out (WaitBound::io_timeout): for a
// step that a live server finishes promptly once it has what was sent before
// (a remote program that takes its time to start included).
template <class Step>
auto finish_nonblocking_step(BlockingSshSession& session, Step step) -> std::expected<decltype(step()), DesktopError> {
  return finish_nonblocking_step(session, step, WaitBound::io_timeout());
}

// The same with no bound but the keepalives': for a step that waits on a
// remote command, which may take as long as it likes.
template <class Step>
auto finish_nonblocking_step_unbounded(BlockingSshSession& session, Step step)
    -> std::expected<decltype(step()), DesktopError> {
  return finish_nonblocking_step(session, step, std::chrono::steady_clock::time_point::max());
}

// One channel request (a pty, a shell, an end of file, the close) run as
// finish_nonblocking_step runs it; a result other than 0 is the session's
// blocking-SSH error.
template <class Step>
std::expected<void, DesktopError> finish_channel_request(BlockingSshSession& session, Step step,
                                                         const WaitBound& bound) {
  auto rc = finish_nonblocking_step(session, step, bound);
  if (!rc) return std::unexpected(rc.error());
  if (*rc != 0) return std::unexpected(session.last_error());
  return {};
}

// The same within the session's I/O time-out (WaitBound::io_timeout).
template <class Step>
std::expected<void, DesktopError> finish_channel_request(BlockingSshSession& session, Step step) {
  return finish_channel_request(session, step, WaitBound::io_timeout());
}

// A channel opened by `open` (a libssh2 call giving the channel, or nullptr
// with the session's error), waited for as finish_nonblocking_step waits,
// within `bound`; a failure is the session's blocking-SSH error.
template <class Open>
std::expected<BlockingSshChannel, DesktopError> open_channel_with(BlockingSshSession& session, Open open,
                                                                 const WaitBound& bound) {
  LIBSSH2_CHANNEL* ch = nullptr;
  auto opened = finish_nonblocking_step(
      session,
      [&] {
        ch = open();
        return ch != nullptr ? 0 : libssh2_session_last_errno(session.raw());
      },
      bound);
  if (!opened) return std::unexpected(opened.error());
  if (ch == nullptr) return std::unexpected(session.last_error());
  return BlockingSshChannel(session.core(), ch);
}

// The same within the session's I/O time-out (WaitBound::io_timeout).
template <class Open>
std::expected<BlockingSshChannel, DesktopError> open_channel_with(BlockingSshSession& session, Open open) {
  return open_channel_with(session, open, WaitBound::io_timeout().waiting_for(texts::kWaitNewChannel));
}

// Non-blocking libssh2 calls on the session for the life of the scope, the
// earlier mode afterwards.
class NonBlockingScope {
 public:
  explicit NonBlockingScope(BlockingSshSession& session)
      : session_(session), was_blocking_(libssh2_session_get_blocking(session.raw()) != 0) {
    session_.set_blocking(false);
  }
  ~NonBlockingScope() { session_.set_blocking(was_blocking_); }
  NonBlockingScope(const NonBlockingScope&) = delete;
  NonBlockingScope& operator=(const NonBlockingScope&) = delete;

 private:
  BlockingSshSession& session_;
  bool was_blocking_;
};

// BlockingSshSession::send_keepalive for loops that keep a connection open
// (a tunnel, a terminal): a failure other than would-block writes "<label>
// keepalive failed: <libssh2 error>" to desktop.log. True when a request went
// out. Never fails.
bool send_keepalive_if_due(BlockingSshSession& session, std::string_view label);

}  // namespace orvane::ssh
