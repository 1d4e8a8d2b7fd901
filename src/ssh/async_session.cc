#include "ssh/async_session.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>

#include <fmt/format.h>

#include <libssh/server.h>  // ssh_send_keepalive is declared with the server API

#include "core/desktop_error.h"
#include "ssh/async_silence.h"
#include "ssh/async_tcp.h"
#include "ssh/async_texts.h"
#include "util/stop_signals.h"

namespace orvane::ssh {
namespace {

// The owner's longest sleep while it cannot tell when the next keepalive
// falls due (before the handshake, or while it leaves the socket's input
// alone for a wait): a quarter of the keepalive interval, at most a second.
std::chrono::milliseconds tick_for(const AsyncSshTimings& t) {
  using std::chrono::milliseconds;
  return std::clamp(t.keepalive_interval / 4, milliseconds(10), milliseconds(1000));
}

// Read passes per wake of the owner (libssh reads 4 KiB a pass): 256 KiB.
constexpr int kMaxReadPasses = 64;

// Added to sleeps that end when a silence reaches a bound, so that the kernel's
// coarse clock of the last arrival has passed the bound on waking.
constexpr std::chrono::milliseconds kBoundSlack{10};

// The silence as it was, in seconds: tenths below ten seconds (the tests'
// short bounds), whole seconds above; cut, never rounded up.
std::string silence_text(std::chrono::milliseconds silence) {
  const double seconds = std::chrono::duration<double>(silence).count();
  return fmt::format("{:g}", seconds < 10 ? std::floor(seconds * 10) / 10 : std::floor(seconds));
}

int poll_ms(std::chrono::milliseconds d) {
  return static_cast<int>(std::max(d, std::chrono::milliseconds(0)).count());
}

// True when libssh has seen the connection close or fail.
bool session_gone(ssh_session session) {
  return ssh_is_connected(session) == 0 || (ssh_get_status(session) & (SSH_CLOSED | SSH_CLOSED_ERROR)) != 0;
}

}  // namespace

std::expected<std::shared_ptr<AsyncSshConnection>, std::string> AsyncSshConnection::start(
    ssh_session session, int fd, const AsyncSshTimings& timings) {
  // libssh closes its socket when it sees an error; it gets a duplicate so
  // that fd stays ours (and is never reused by another file) until the end.
  socket_t libssh_fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  const int dup_error = errno;
  WakeFd wake;
  if (libssh_fd < 0 || !wake.valid()) {
    const int err = libssh_fd < 0 ? dup_error : wake.error();
    if (libssh_fd >= 0) ::close(libssh_fd);
    ssh_free(session);
    ::close(fd);
    return std::unexpected(os_error_text(err));
  }
  ssh_options_set(session, SSH_OPTIONS_FD, &libssh_fd);
  std::shared_ptr<AsyncSshConnection> conn(new AsyncSshConnection(session, fd, libssh_fd, std::move(wake), timings));
  conn->owner_ = with_stop_signals_blocked([c = conn.get()] { return std::thread([c] { c->owner_loop(); }); });
  conn->owner_id_ = conn->owner_.get_id();
  conn->watchdog_ = with_stop_signals_blocked([c = conn.get()] { return std::thread([c] { c->watchdog_loop(); }); });
  return conn;
}

AsyncSshConnection::AsyncSshConnection(ssh_session session, int fd, int libssh_fd, WakeFd wake,
                                       const AsyncSshTimings& timings)
    : session_(session),
      fd_(fd),
      libssh_fd_(libssh_fd),
      wake_(std::move(wake)),
      timings_(timings),
      tick_(tick_for(timings)),
      keepalives_(timings.keepalive_interval, timings.max_unanswered_keepalives) {}

std::expected<void, std::string> AsyncSshConnection::handshake() {
  return call([this](ssh_session s) -> std::expected<void, std::string> {
    handshake_started_ = true;
    ssh_set_counters(s, &socket_counter_, nullptr);
    if (ssh_connect(s) != SSH_OK) {
      // Bytes came, but no line of them was an SSH identification: what
      // answered is some other service (a web server on the SSH port).
      answered_not_ssh_ = socket_counter_.in_bytes > 0 && ssh_get_serverbanner(s) == nullptr;
      return std::unexpected(error_text());
    }
    // libssh makes its socket blocking once it has connected, and ours with
    // it (the two share their flags). From here on it is non-blocking again,
    // so that nothing on this thread waits for a link to drain: libssh sends
    // only once poll() says the socket has room and keeps what the socket
    // does not take for the next time. Until now only the handshake's few
    // small packets went out, which an empty socket takes whole.
    if (const int flags = ::fcntl(fd_, F_GETFL); flags < 0 || ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK) < 0) {
      return std::unexpected(os_error_text(errno));
    }
    established_ = true;
    return {};
  });
}

AsyncSshConnection::~AsyncSshConnection() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake();
  if (owner_.joinable()) owner_.join();
  {
    std::lock_guard lock(watchdog_mu_);
    watchdog_stop_ = true;
  }
  watchdog_cv_.notify_all();
  if (watchdog_.joinable()) watchdog_.join();
  end_inboxes();
  ::close(fd_);
}

void AsyncSshConnection::post(std::function<void()> job) {
  {
    std::lock_guard lock(mu_);
    jobs_.push_back(std::move(job));
  }
  wake();
}

void AsyncSshConnection::wake() { wake_.signal(); }

void AsyncSshConnection::shut_down(std::string_view reason) {
  {
    std::lock_guard lock(mu_);
    if (ended_.load()) return;
    end_reason_ = std::string(reason);
    ended_.store(true);
  }
  // What the connection still had queued is of no use any more, and behind
  // a slow uplink it would hold up whatever the program sends next on
  // another connection for as long as it takes to cross.
  abort_connection(fd_);
  end_inboxes();
  wake();
}

std::string AsyncSshConnection::end_reason() const {
  std::lock_guard lock(mu_);
  return end_reason_;
}

std::string AsyncSshConnection::error_text() const {
  if (ended_.load()) {
    std::lock_guard lock(mu_);
    return end_reason_;
  }
  const char* text = ssh_get_error(session_);
  return text != nullptr && *text != '\0' ? std::string(text) : std::string(async_texts::kConnectionClosed);
}

void AsyncSshConnection::watch_inbox(const std::shared_ptr<ChannelInbox>& inbox) {
  bool already_ended = false;
  {
    std::lock_guard lock(mu_);
    std::erase_if(inboxes_, [](const std::weak_ptr<ChannelInbox>& w) { return w.expired(); });
    inboxes_.push_back(inbox);
    already_ended = ended_.load();
  }
  if (already_ended) inbox->end();
}

void AsyncSshConnection::nudge_when_drained(const std::shared_ptr<ChannelInbox>& inbox) {
  std::lock_guard lock(mu_);
  std::erase_if(drain_watchers_, [](const std::weak_ptr<ChannelInbox>& w) { return w.expired(); });
  drain_watchers_.push_back(inbox);
}

void AsyncSshConnection::note_output_state() {
  const bool held = session_ != nullptr && libssh_holds_output();
  const bool drained = output_held_ && !held;
  output_held_ = held;
  output_held_now_.store(held);
  if (!drained) return;
  std::vector<std::weak_ptr<ChannelInbox>> watchers;
  {
    std::lock_guard lock(mu_);
    watchers = drain_watchers_;
  }
  for (auto& w : watchers) {
    if (auto inbox = w.lock()) inbox->nudge();
  }
}

void AsyncSshConnection::end_inboxes() {
  std::vector<std::weak_ptr<ChannelInbox>> inboxes;
  {
    std::lock_guard lock(mu_);
    inboxes = inboxes_;
  }
  for (auto& w : inboxes) {
    if (auto inbox = w.lock()) inbox->end();
  }
}

void AsyncSshConnection::owner_loop() {
  for (;;) {
    std::deque<std::function<void()>> jobs;
    bool stopping = false;
    {
      std::lock_guard lock(mu_);
      jobs.swap(jobs_);
      stopping = stopping_;
    }
    for (auto& job : jobs) job();
    note_output_state();
    if (!jobs.empty()) continue;
    if (stopping) break;
    wait_and_service();
    note_output_state();
  }
  // Nothing below may block: the socket is non-blocking once the handshake is
  // through, and so is the session from here on, so the disconnect message
  // is sent only if the socket takes it.
  ssh_set_blocking(session_, 0);
  // libssh closes the duplicate socket itself only when it saw an error (it
  // then reports no descriptor); a socket given through SSH_OPTIONS_FD stays
  // open otherwise, and one never handed over is still ours.
  const int open_fd = handshake_started_ ? ssh_get_fd(session_) : libssh_fd_;
  ssh_disconnect(session_);
  ssh_free(session_);
  session_ = nullptr;
  if (open_fd >= 0) ::close(open_fd);
}

void AsyncSshConnection::wait_and_service() {
  const bool watch_socket = established_ && !ended_.load();
  pollfd fds[2] = {{wake_.fd(), POLLIN, 0}, {fd_, 0, 0}};
  if (watch_socket) {
    if (!skip_input_once_) fds[1].events |= POLLIN;
    // Packets libssh could not hand to the socket at once (a channel write
    // made without blocking, a keepalive) go out once it has room.
    if ((ssh_get_status(session_) & SSH_WRITE_PENDING) != 0) fds[1].events |= POLLOUT;
  }
  const int timeout = watch_socket && !skip_input_once_ ? keepalive_wait_ms() : poll_ms(tick_);
  skip_input_once_ = false;
  const int n = ::poll(fds, fds[1].events != 0 ? 2 : 1, timeout);
  if (n > 0 && (fds[0].revents & POLLIN) != 0) wake_.clear();
  if (!watch_socket) return;
  if (n > 0 && fds[1].revents != 0) {
    // Input that the socket announced but that gave libssh no byte is not
    // asked for at the next wait, which would return at once again.
    if (!process_incoming() && (fds[1].revents & POLLOUT) == 0) skip_input_once_ = true;
  }
  if (!ended_.load()) send_keepalive_if_due();
}

bool AsyncSshConnection::process_incoming() {
  // Lends the session's socket to a private event loop for non-blocking
  // passes: libssh reads what is there and dispatches the packets (channel
  // callbacks, replies to the server's requests). One pass reads at most
  // 4 KiB, so passes repeat while they find bytes (a bounded number, so that
  // queued calls still get their turn): a burst of channel data is taken in
  // one go, and the channel's window is granted back without a poll round
  // per 4 KiB.
  const uint64_t read_before = socket_counter_.in_bytes;
  ssh_event event = ssh_event_new();
  if (event != nullptr) {
    if (ssh_event_add_session(event, session_) == SSH_OK) {
      for (int pass = 0; pass < kMaxReadPasses; ++pass) {
        const uint64_t before = socket_counter_.in_bytes;
        (void)ssh_event_dopoll(event, 0);
        if (socket_counter_.in_bytes == before || session_gone(session_)) break;
      }
      ssh_event_remove_session(event, session_);
    }
    ssh_event_free(event);
  }
  if (session_gone(session_)) {
    const char* text = ssh_get_error(session_);
    shut_down(text != nullptr && *text != '\0' ? std::string_view(text) : async_texts::kConnectionClosed);
  }
  return socket_counter_.in_bytes != read_before;
}

int AsyncSshConnection::keepalive_wait_ms() const {
  // Only silence makes a keepalive due, and anything the server sends ends
  // the wait (the socket's input is watched): the owner sleeps until the
  // silence would reach the next keepalive's time. With every keepalive out
  // that may go unanswered there is none, and the watchdog ends the
  // connection (waking the owner) if the server stays silent. A request that
  // is due while libssh still holds bytes for the socket waits for those to
  // leave, which the socket announces (see send_keepalive_if_due).
  const auto idle = socket_receive_idle(fd_);
  if (!idle) return poll_ms(tick_);
  const auto wait = keepalives_.wait(std::chrono::steady_clock::now(), *idle);
  if (!wait) return -1;
  if (*wait <= std::chrono::milliseconds(0) && libssh_holds_output()) return -1;
  return poll_ms(*wait + kBoundSlack);
}

bool AsyncSshConnection::libssh_holds_output() const { return (ssh_get_status(session_) & SSH_WRITE_PENDING) != 0; }

void AsyncSshConnection::send_keepalive_if_due() {
  const auto idle = socket_receive_idle(fd_);
  const auto now = std::chrono::steady_clock::now();
  if (!idle || !keepalives_.due(now, *idle)) return;
  // The request goes out only once the socket holds everything libssh had
  // for it, so that the watchdog knows where in the stream it begins: bytes
  // ahead of it that the server's host takes in are the link's doing, the
  // request's own and what follows prove nothing of the server (see
  // ssh/async_silence.h). Until then the link is busy with our bytes, which
  // the watchdog sees it take. Sent earlier, the request would wait inside
  // libssh behind bytes that the count taken below does not hold: those
  // bytes, which the server must get before it can answer, would not count
  // as the link's doing, and a live server behind a slow link would look
  // silent for as long as the link takes to carry them.
  if (libssh_holds_output()) return;
  const auto before = socket_send_state(fd_);
  // libssh keeps one global request outstanding at a time and waits for its
  // reply in blocking mode; sent non-blocking it returns at once. The second
  // call sends a new request when the first only collected an old reply.
  ssh_set_blocking(session_, 0);
  (void)ssh_send_keepalive(session_);
  (void)ssh_send_keepalive(session_);
  ssh_set_blocking(session_, 1);
  keepalives_.sent(now, *idle);
  std::lock_guard lock(mu_);
  note_keepalive_sent(open_request_, before, now, *idle);
}

void AsyncSshConnection::watchdog_loop() {
  const auto limit = timings_.keepalive_interval * (timings_.max_unanswered_keepalives + 1);
  ServerSilence silence(limit, timings_.keepalive_interval, ServerSilence::Clock::now());
  // Sleeps until the server's silence, as last seen, would reach the limit,
  // and at least once per keepalive interval.
  auto wait = timings_.keepalive_interval;
  std::unique_lock lock(watchdog_mu_);
  while (!watchdog_stop_) {
    watchdog_cv_.wait_for(lock, wait + kBoundSlack, [&] { return watchdog_stop_; });
    if (watchdog_stop_ || ended_.load()) continue;
    std::optional<OpenRequest> request;
    {
      std::lock_guard request_lock(mu_);
      request = open_request_;
    }
    // The kernel first, then the clock: what it reports is dated from now.
    const auto sent = socket_send_state(fd_);
    const auto data_idle = socket_receive_idle(fd_);
    const auto verdict = silence.look(ServerSilence::Clock::now(), data_idle, sent, request);
    if (!verdict.gone) {
      wait = verdict.next_look;
      continue;
    }
    shut_down(std::string(async_texts::kKeepaliveTimeoutPrefix) + silence_text(verdict.silence) + " s");
  }
}

}  // namespace orvane::ssh
