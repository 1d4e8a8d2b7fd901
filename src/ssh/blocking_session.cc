#include "ssh/blocking_session.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "core/desktop_log.h"
#include "ssh/async_tcp.h"
#include "ssh/blocking_auth.h"
#include "ssh/first_contact.h"
#include "ssh/host_key_order.h"
#include "ssh/known_hosts.h"
#include "ssh/send_turn.h"
#include "ssh/session_core.h"
#include "ssh/tcp_state.h"
#include "ssh/texts.h"

namespace orvane::ssh {
namespace detail {
namespace {

// Once the connection is shut down libssh2 fails where it would otherwise
// wait, so a teardown step finishes at the next try. These tries only guard
// against a step that says "would block" even then: it is abandoned.
constexpr int kTriesAfterShutdown = 8;
// The longest single wait for the socket within a teardown step.
constexpr auto kTeardownPoll = std::chrono::milliseconds(100);

// Ends the connection for good without the peer: no more bytes go out or
// come in, so libssh2 stops waiting for either.
void shut_down(SessionCore& core) {
  core.broken = true;
  if (core.fd >= 0) ::shutdown(core.fd, SHUT_RDWR);
}

// Runs one libssh2 teardown step in non-blocking mode until it stops saying
// "would block", waiting for the socket in between, for at most the
// teardown time-out; then shuts the connection down and lets the step fail
// through. Blocking mode is no option here: while libssh2 still holds part of
// an earlier packet (a paste the link has not taken), a blocking close waits
// for the link to drain, however slow or stalled it is. The session is left
// non-blocking, since the step may have freed it. Returns the step's last
// result.
//
// A shut-down socket alone does not end every wait. While libssh2 holds the
// rest of a packet, it refuses every other packet (a channel's end of file
// and close among them) with "would block" without touching the socket, and
// only the call that built the held packet, made again, sends the rest; a
// failed send leaves it held. So once the connection is shut down the send
// callback reports every byte as gone, and `finish_held` (where given) makes
// again the calls that may have left the packet held, so that libssh2 lets
// go of it. Otherwise the step would be abandoned and the session with it.
int finish_teardown_step(SessionCore& core, const std::function<int()>& step,
                         const std::function<void()>& finish_held = {}) {
  const auto deadline = std::chrono::steady_clock::now() + core.timings.teardown_timeout;
  if (core.broken) shut_down(core);
  libssh2_session_set_blocking(core.session, 0);
  int tries_after_shutdown = 0;
  for (;;) {
    const int rc = step();
    if (rc != LIBSSH2_ERROR_EAGAIN) return rc;
    if (core.broken) {
      core.discard_sends = true;
      if (core.send_short && finish_held) finish_held();
      if (++tries_after_shutdown >= kTriesAfterShutdown) return rc;
      continue;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline || core.fd < 0) {
      shut_down(core);
      continue;
    }
    const int dirs = libssh2_session_block_directions(core.session);
    pollfd p{core.fd, 0, 0};
    if ((dirs & LIBSSH2_SESSION_BLOCK_INBOUND) != 0 || dirs == 0) p.events |= POLLIN;
    if ((dirs & LIBSSH2_SESSION_BLOCK_OUTBOUND) != 0) p.events |= POLLOUT;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
    (void)::poll(&p, 1, static_cast<int>(std::min(left, kTeardownPoll).count()));  // an error shows in the step
  }
}

// Makes again the calls of `channel` whose packet libssh2 may hold (a write's
// data, a window adjustment): the one that left it sends the rest, the
// others send nothing new. For a shut-down connection only (see above).
void finish_held_channel_packet(LIBSSH2_CHANNEL* channel) {
  static constexpr char kNothing = 0;
  (void)libssh2_channel_write(channel, &kNothing, 0);
  unsigned int window = 0;
  (void)libssh2_channel_receive_window_adjust2(channel, 0, 0, &window);
}

}  // namespace

SessionCore::~SessionCore() {
  on_stop.reset();
  if (session != nullptr) {
    // Freeing the session also closes channels libssh2 still holds. Should it
    // still say "would block" after the bound, the session is left behind
    // rather than waited for; its socket is closed all the same.
    (void)finish_teardown_step(*this, [this] { return libssh2_session_free(session); });
  }
  if (fd >= 0) ::close(fd);
}

std::string session_error_text(LIBSSH2_SESSION* session, int fallback_code) {
  char* msg = nullptr;
  int len = 0;
  int code = libssh2_session_last_error(session, &msg, &len, 0);
  if (code == 0 && fallback_code != 0) code = fallback_code;
  return fmt::format("[Session({})] {}", code, std::string_view(msg != nullptr ? msg : "", len > 0 ? len : 0));
}

}  // namespace detail

namespace {

std::once_flag g_libssh2_init;

// What the kernel may keep unsent of what we write (limit_unsent_bytes).
// Without a bound its send buffer grows to hundreds of kilobytes behind a
// slow link: a keepalive request then waits minutes behind an upload, and
// until it enters the stream, whatever a hung server's host still takes in
// counts as hearing from the server.
constexpr int kMostUnsentBytes = 16 * 1024;

// Notes bytes from the server that reached the socket at `at`.
void note_server_bytes(detail::SessionCore& core, std::chrono::steady_clock::time_point at) {
  core.last_received = std::max(core.last_received, at);
  core.last_data = std::max(core.last_data, at);
}

// libssh2's own receive with one addition: it notes when the server last sent
// anything, which is how a silent peer is told from a quiet one.
LIBSSH2_RECV_FUNC(stamping_recv) {
  const ssize_t rc = ::recv(socket, buffer, length, flags);
  if (rc < 0) {
    const int err = errno;
    if (err == EINTR || err == EAGAIN || err == EWOULDBLOCK || err == ENOENT) return -EAGAIN;
    return -err;
  }
  if (rc > 0) note_server_bytes(*static_cast<detail::SessionCore*>(*abstract), std::chrono::steady_clock::now());
  return rc;
}

// libssh2's own send with two additions. It counts the bytes that left, which
// is how a keepalive that libssh2 only claims to have sent is told from one
// that went out. And it notes whether the socket took all it was given:
// libssh2 sends one packet at a time, and a packet that left only in part
// (or not at all) stays inside the session until the rest has (see
// BlockingSshSession::send_pending).
LIBSSH2_SEND_FUNC(counting_send) {
  auto* core = static_cast<detail::SessionCore*>(*abstract);
  if (core->discard_sends) {
    core->send_short = false;
    return static_cast<ssize_t>(length);
  }
  const ssize_t rc = ::send(socket, buffer, length, flags);
  core->send_short = rc < 0 || static_cast<size_t>(rc) < length;
  if (rc < 0) {
    const int err = errno;
    if (err == EINTR || err == EAGAIN || err == EWOULDBLOCK) return -EAGAIN;
    return -err;
  }
  core->bytes_sent += static_cast<uint64_t>(rc);
  return rc;
}

// True when the socket takes more bytes now: it then has room for a whole
// keepalive request, which is a few dozen bytes.
bool socket_writable(int fd) {
  pollfd p{fd, POLLOUT, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLOUT) != 0;
}

// Bytes from this stream offset on tell nothing of the server: those of the
// first keepalive request it has not answered with data and what follows,
// and a keepalive request that is the last thing we sent, answered or not
// (its answer counts by itself; its host taking it proves only the host).
uint64_t counted_until(const detail::SessionCore& core, const SocketSendState& sent) {
  uint64_t until = AckProgress::kAll;
  if (core.open_request && !core.open_request->answered_by(core.last_data)) until = core.open_request->offset;
  if (core.last_request && sent.written() == core.last_request->end) {
    until = std::min(until, core.last_request->offset);
  }
  return until;
}

// While bytes of ours wait in the socket's send queue, the server cannot
// answer a keepalive request, which would wait behind them: bytes its host
// takes off the queue meanwhile count as hearing from it. That holds whether
// or not the socket has room for more (a slow link may still hold a whole
// upload that the socket took at once), and up to the last of those bytes,
// which leave the queue empty. A slow link that drains is alive; a frozen one
// takes nothing once its buffers are full. But the host's kernel takes bytes
// in while the server itself is hung: once a keepalive request has gone out
// that the server has not answered with data, only the bytes ahead of that
// request count, never the request itself or what follows it
// (ssh/ack_progress.h). Also notes whether the server may not yet have had
// what the caller sent (SessionCore::unsettled_at).
void note_send_progress(detail::SessionCore& core) {
  if (core.fd < 0) return;
  const auto sent = socket_send_state(core.fd);
  if (!sent) return;
  // libssh2's own sends, moved from the count of bytes handed to the socket
  // to the socket's stream offsets; those wholly acknowledged are dropped.
  const uint64_t shift = sent->written() - core.bytes_sent;
  std::vector<ByteRange> own;
  own.reserve(core.libssh2_sends.size());
  for (const auto& r : core.libssh2_sends) own.push_back({r.begin + shift, r.end + shift});
  const auto now = std::chrono::steady_clock::now();
  // Bytes of the caller's wait in the queue: not only a keepalive request
  // or libssh2's own sends after the last of them (an answer to the
  // server's keepalive, which says nothing of what the caller waits for).
  uint64_t ours_end = sent->written();
  for (bool moved = true; moved && ours_end > sent->acked;) {
    moved = false;
    if (core.last_request && core.last_request->end == ours_end && core.last_request->offset < ours_end) {
      ours_end = core.last_request->offset;
      moved = true;
    }
    for (const auto& r : own) {
      if (r.end == ours_end && r.begin < ours_end) {
        ours_end = r.begin;
        moved = true;
      }
    }
  }
  if (sent->acked < ours_end) core.unsettled_at = now;
  const auto took = core.acks.look(now, *sent, counted_until(core, *sent), true, own);
  std::erase_if(core.libssh2_sends, [&](const ByteRange& r) { return r.end + shift <= sent->acked; });
  if (!took) return;
  core.last_received = std::max(core.last_received, *took);
  core.host_took = std::max(core.host_took, *took);
}

// True when the server has not been heard from since the last keepalive
// request, and as many requests as may go unanswered are out: no further one
// is sent, and the server has one interval after the last to answer.
bool all_requests_unanswered(const detail::SessionCore& core) {
  return core.last_received < core.last_asked &&
         core.unanswered >= std::max(core.timings.max_unanswered_keepalives, 1);
}

// Resolves the host and connects to the first address that answers; a stop
// ends the attempt at once, whatever the network does.
std::expected<int, DesktopError> connect_tcp(const std::string& host, uint16_t port, std::stop_token stop) {
  auto fd = tcp_connect_stoppable(host, port, std::move(stop));
  if (fd) return fd->release();
  if (fd.error().kind == TcpConnectError::Kind::kStopped) return std::unexpected(DesktopError::io(ECANCELED));
  return std::unexpected(DesktopError::io_message(connect_error_text(fd.error(), host, port)));
}

std::expected<void, DesktopError> set_socket_timeouts(int fd, std::chrono::milliseconds timeout) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0 ||
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) {
    return std::unexpected(DesktopError::io(errno));
  }
  return {};
}

const char* host_key_type_name(int type) {
  switch (type) {
    case LIBSSH2_HOSTKEY_TYPE_RSA:
      return "ssh-rsa";
    case LIBSSH2_HOSTKEY_TYPE_DSS:
      return "ssh-dss";
    case LIBSSH2_HOSTKEY_TYPE_ECDSA_256:
      return "ecdsa-sha2-nistp256";
    case LIBSSH2_HOSTKEY_TYPE_ECDSA_384:
      return "ecdsa-sha2-nistp384";
    case LIBSSH2_HOSTKEY_TYPE_ECDSA_521:
      return "ecdsa-sha2-nistp521";
    case LIBSSH2_HOSTKEY_TYPE_ED25519:
      return "ssh-ed25519";
    default:
      return "";
  }
}

// The libssh2 host key methods that show a key of a known_hosts key type.
std::vector<std::string> methods_for_key_type(std::string_view type) {
  if (type == "ssh-rsa") return {"rsa-sha2-512", "rsa-sha2-256", "ssh-rsa"};
  return {std::string(type)};
}

// Asks the server first for a host key of a type that known_hosts lists for
// this host, as OpenSSH does: otherwise a server with several host keys may
// show one the file does not hold, and a known host would look changed. Then
// (and for a host the file does not list) in the order of both stacks and
// OpenSSH (ssh/host_key_order.h), not libssh2's own, which puts ECDSA first:
// a first contact beside one of theirs would record another key.
void prefer_known_host_key_types(LIBSSH2_SESSION* session, const RemoteConfig& cfg) {
  const std::vector<std::string> known = known_host_key_types(cfg.host, cfg.port);
  const char** algs = nullptr;
  const int n = libssh2_session_supported_algs(session, LIBSSH2_METHOD_HOSTKEY, &algs);
  if (n <= 0 || algs == nullptr) return;
  const std::vector<std::string> supported(algs, algs + n);
  libssh2_free(session, static_cast<void*>(algs));

  std::vector<std::string> order;
  const auto add = [&](const std::string& method) {
    if (std::find(supported.begin(), supported.end(), method) != supported.end() &&
        std::find(order.begin(), order.end(), method) == order.end()) {
      order.push_back(method);
    }
  };
  for (const auto& type : known) {
    for (const auto& method : methods_for_key_type(type)) add(method);
  }
  for (std::string_view rest = kHostKeyAlgorithms; !rest.empty();) {
    const size_t comma = rest.find(',');
    add(std::string(rest.substr(0, comma)));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
  }
  for (const auto& method : supported) add(method);
  std::string prefs;
  for (const auto& method : order) prefs += (prefs.empty() ? "" : ",") + method;
  libssh2_session_method_pref(session, LIBSSH2_METHOD_HOSTKEY, prefs.c_str());
}

bool is_connection_failure(int code) {
  return code == LIBSSH2_ERROR_TIMEOUT || code == LIBSSH2_ERROR_SOCKET_SEND || code == LIBSSH2_ERROR_SOCKET_RECV ||
         code == LIBSSH2_ERROR_SOCKET_DISCONNECT || code == LIBSSH2_ERROR_SOCKET_TIMEOUT ||
         code == LIBSSH2_ERROR_SOCKET_NONE;
}

}  // namespace

LIBSSH2_SESSION* BlockingSshSession::raw() const { return core_->session; }
int BlockingSshSession::socket_fd() const { return core_->fd; }
const SessionTimings& BlockingSshSession::timings() const { return core_->timings; }

void BlockingSshSession::set_blocking(bool blocking) { libssh2_session_set_blocking(core_->session, blocking ? 1 : 0); }

std::string BlockingSshSession::last_error_text() const { return detail::session_error_text(core_->session); }

DesktopError BlockingSshSession::last_error() const {
  char* msg = nullptr;
  int len = 0;
  const int code = libssh2_session_last_error(core_->session, &msg, &len, 0);
  if (is_connection_failure(code)) core_->broken = true;
  return DesktopError::blocking_ssh(code, std::string(msg != nullptr ? msg : "", len > 0 ? len : 0));
}

void BlockingSshSession::note_heard(std::chrono::steady_clock::time_point at) { note_server_bytes(*core_, at); }

int BlockingSshSession::note_unread() {
  int unread = 0;
  if (::ioctl(core_->fd, FIONREAD, &unread) != 0) unread = 0;
  if (unread > 0 && unread != core_->unread_seen) note_heard(std::chrono::steady_clock::now());
  core_->unread_seen = unread;
  return unread;
}

std::chrono::steady_clock::time_point BlockingSshSession::unsettled_at() const {
  if (core_->timings.keepalive_interval <= std::chrono::seconds(0)) return {};
  return core_->unsettled_at;
}

void BlockingSshSession::note_caller_sent() { core_->caller_sent_at = std::chrono::steady_clock::now(); }

// The silence bound: as OpenSSH's client, which counts an interval only when
// nothing at all came in it, gives a server (ServerAliveCountMax + 1)
// intervals of silence, however the requests fell within them. A server
// whose window adjustments come a little more than three intervals apart
// (sshd's, every 128 KiB of an upload over a 2 kB/s link) is not gone.
namespace {
std::chrono::steady_clock::duration silence_bound(const SessionTimings& t) {
  return (std::max(t.max_unanswered_keepalives, 1) + 1) * t.keepalive_interval;
}
}  // namespace

bool BlockingSshSession::peer_gone(std::chrono::steady_clock::time_point as_of) const {
  note_send_progress(*core_);
  return all_requests_unanswered(*core_) && as_of - core_->last_asked >= core_->timings.keepalive_interval &&
         as_of - core_->last_received >= silence_bound(core_->timings);
}

bool BlockingSshSession::send_keepalive(int* error) {
  if (error != nullptr) *error = 0;
  const auto interval = core_->timings.keepalive_interval;
  if (interval <= std::chrono::seconds(0)) return false;
  const auto now = std::chrono::steady_clock::now();
  const auto no_room = [this] { return core_->send_short || !socket_writable(core_->fd); };
  if (core_->request_owed && !no_room()) {
    // Counted as asked when it fell due (below); it goes out as soon as the
    // socket takes it whole, so that its place in the stream is known and
    // nothing sent after it counts (note_send_progress).
    core_->request_owed = !send_request(now, error);
    return !core_->request_owed;
  }
  if (now - core_->last_keepalive < interval) return false;
  // Once as many as may go unanswered are out, the next is not sent: the
  // server is given its interval to answer the last one (peer_gone).
  note_send_progress(*core_);
  if (all_requests_unanswered(*core_)) return false;
  const bool heard_since = core_->last_received >= core_->last_asked;
  // A request still owed stays the one owed while its host is heard from
  // within the interval since the last look (it takes our bytes: the link
  // drains); it is looked at again an interval later. An interval in which
  // nothing at all came counts one more as asked, however much came before
  // it, so that a link that drained a little and then froze in the middle
  // of an upload, its socket full, ends the session within the usual
  // bounds; one request goes out once there is room.
  const auto looked_last = core_->last_keepalive;
  core_->last_keepalive = now;
  if (core_->request_owed && core_->last_received >= looked_last) return false;

  bool sent = false;
  bool asked = false;
  if (core_->request_owed || no_room()) {
    // Another packet waits to leave, or the link has not taken what went out
    // before. libssh2 would refuse the request in the first case; in the
    // second it would leave only in part, and libssh2 would keep its rest by
    // an address that only its own keepalive call knows, refusing every
    // other packet until the next keepalive. The server owes an answer to
    // what waits for it all the same: its silence counts as if a request
    // had gone out, and the request is owed, to go out once the socket has
    // room (a third of its buffer; it keeps little unsent, so on a link
    // that drains that comes soon). Until then every byte its host takes
    // counts, which a hung server's host would go on taking.
    asked = true;
    core_->request_owed = true;
  } else {
    sent = send_request(now, error);
    asked = sent;
  }
  if (asked) {
    if (heard_since) core_->unanswered = 0;
    ++core_->unanswered;
    core_->last_asked = now;
  }
  return sent;
}

bool BlockingSshSession::send_request(std::chrono::steady_clock::time_point now, int* error) {
  // A whole interval has passed on this clock since libssh2 was last
  // asked, so its own schedule (whole seconds of the wall clock, the same
  // interval) has come due as well. What it says does not tell whether a
  // request went out: it says "sent" also when it could not even build one
  // (another packet still waits for the socket). Only bytes that left do.
  const uint64_t bytes_before = core_->bytes_sent;
  const auto before = socket_send_state(core_->fd);
  const int rc = libssh2_keepalive_send(core_->session, nullptr);
  if (error != nullptr) *error = rc;
  const bool sent = rc == 0 && core_->bytes_sent != bytes_before;
  // libssh2 held nothing else for the socket (no packet waited), so the
  // request begins where the socket's stream stood.
  if (sent) note_keepalive_request(core_->open_request, before, now, core_->last_data);
  if (sent) core_->last_request_at = now;
  if (sent && before) {
    core_->last_request =
        detail::SessionCore::SentRequest{before->written(), before->written() + (core_->bytes_sent - bytes_before)};
  }
  return sent;
}

void BlockingSshSession::mark_broken() { core_->broken = true; }

uint64_t BlockingSshSession::bytes_sent() const { return core_->bytes_sent; }

void BlockingSshSession::note_libssh2_sends(uint64_t from) {
  ByteRange sent{from, core_->bytes_sent};
  if (sent.end <= sent.begin) return;
  auto& ranges = core_->libssh2_sends;
  while (!ranges.empty() && ranges.back().end >= sent.begin) {
    sent.begin = std::min(sent.begin, ranges.back().begin);
    sent.end = std::max(sent.end, ranges.back().end);
    ranges.pop_back();
  }
  ranges.push_back(sent);
}

bool BlockingSshSession::send_pending() const { return core_->send_short; }

bool BlockingSshSession::has_room() const { return socket_writable(core_->fd); }

// Both follow the rules of send_keepalive and peer_gone above: a wait that
// ends at the earlier of the two misses no request and no verdict.
std::chrono::steady_clock::time_point BlockingSshSession::next_keepalive_due() const {
  const auto& t = core_->timings;
  if (t.keepalive_interval <= std::chrono::seconds(0) || all_requests_unanswered(*core_)) {
    return std::chrono::steady_clock::time_point::max();
  }
  return core_->last_keepalive + t.keepalive_interval;
}

std::chrono::steady_clock::time_point BlockingSshSession::peer_silence_due() const {
  if (!all_requests_unanswered(*core_)) return std::chrono::steady_clock::time_point::max();
  return std::max(core_->last_asked + core_->timings.keepalive_interval,
                  core_->last_received + silence_bound(core_->timings));
}

std::chrono::steady_clock::time_point BlockingSshSession::host_took_at() const { return core_->host_took; }

WaitBound WaitBound::io_timeout() {
  WaitBound bound(Clock::now());
  bound.io_ = true;
  return bound;
}

WaitBound WaitBound::io_timeout(LIBSSH2_CHANNEL* channel) {
  WaitBound bound = io_timeout();
  bound.channel_.emplace(channel);
  bound.raw_channel_ = channel;
  return bound;
}

WaitBound::Clock::time_point WaitBound::deadline(const BlockingSshSession& session) const {
  if (!io_) return deadline_;
  const auto now = Clock::now();
  const bool moved = channel_ && channel_->look();
  if (moved) channel_moved_ = now;
  const auto& core = *session.core();
  // The first keepalive request after the wait began and after the caller's
  // last bytes: its answer says that the server has had all of them. Data
  // that moved the channel (a window adjustment, say) is no answer: a relay
  // may still hold what came after it. Until an answer, and while keepalives
  // go out, only the keepalive rule ends the wait.
  Clock::time_point settled{};
  if (core.timings.keepalive_interval > std::chrono::seconds(0)) {
    const auto after = std::max(deadline_, core.caller_sent_at);
    if (probe_at_ <= after && core.last_request_at > after) {
      probe_at_ = core.last_request_at;
      answered_at_.reset();
    }
    const bool new_data = core.last_data > data_seen_;
    data_seen_ = core.last_data;
    if (probe_at_ > after && !answered_at_ && new_data && !moved && core.last_data > probe_at_) {
      answered_at_ = core.last_data;
    }
    if (probe_at_ > after) settled = answered_at_ ? *answered_at_ : now;
  }
  return std::max({deadline_, session.host_took_at(), channel_moved_, session.unsettled_at(), settled}) +
         session.timings().io_timeout;
}

BlockingSshChannel::BlockingSshChannel(BlockingSshChannel&& other) noexcept
    : core_(std::move(other.core_)), channel_(std::exchange(other.channel_, nullptr)) {}

BlockingSshChannel& BlockingSshChannel::operator=(BlockingSshChannel&& other) noexcept {
  if (this != &other) {
    reset();
    core_ = std::move(other.core_);
    channel_ = std::exchange(other.channel_, nullptr);
  }
  return *this;
}

BlockingSshChannel::~BlockingSshChannel() { reset(); }

void BlockingSshChannel::close() {
  if (channel_ == nullptr) return;
  const int was_blocking = libssh2_session_get_blocking(core_->session);
  (void)detail::finish_teardown_step(
      *core_, [this] { return libssh2_channel_close(channel_); },
      [this] { detail::finish_held_channel_packet(channel_); });
  libssh2_session_set_blocking(core_->session, was_blocking);
}

void BlockingSshChannel::reset() {
  if (channel_ != nullptr) {
    // Freeing waits for the peer's close; a step that still would block after
    // the bound leaves the channel to libssh2, which drops it with the session.
    const int was_blocking = libssh2_session_get_blocking(core_->session);
    (void)detail::finish_teardown_step(
        *core_, [this] { return libssh2_channel_free(channel_); },
        [this] { detail::finish_held_channel_packet(channel_); });
    libssh2_session_set_blocking(core_->session, was_blocking);
    channel_ = nullptr;
  }
  core_.reset();
}

std::expected<BlockingSshChannel, DesktopError> open_session_channel(
    BlockingSshSession& session, std::optional<std::chrono::steady_clock::time_point> deadline) {
  return open_channel_with(
      session, [&] { return libssh2_channel_open_session(session.raw()); },
      (deadline ? WaitBound(*deadline) : WaitBound::io_timeout()).waiting_for(texts::kWaitNewChannel));
}

std::expected<BlockingSshSession, DesktopError> open_ssh_session(const RemoteConfig& cfg,
                                                                 const SessionTimings& timings,
                                                                 std::stop_token stop) {
  std::call_once(g_libssh2_init, [] { libssh2_init(0); });

  auto fd = connect_tcp(cfg.host, cfg.port, stop);
  if (!fd) return std::unexpected(fd.error());
  limit_unsent_bytes(*fd, kMostUnsentBytes);
  // What the kernel holds unsent is less than a segment: held back for the
  // peer's delayed acknowledgement (Nagle), it would leave the link idle for
  // tens of milliseconds at every turn of an upload.
  const int on = 1;
  (void)::setsockopt(*fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  auto core = std::make_shared<detail::SessionCore>();
  core->fd = *fd;
  core->timings = timings;
  // libssh2 sends keepalives at most every 2 s: it takes 1 s for 2 s. The
  // session keeps the interval libssh2 really uses, so that the requests it
  // counts are the ones that went out.
  if (core->timings.keepalive_interval == std::chrono::seconds(1)) {
    core->timings.keepalive_interval = std::chrono::seconds(2);
  }
  if (stop.stop_possible()) {
    // Runs at once when the stop was requested already: the handshake then fails.
    core->on_stop.emplace(stop, [c = core.get()] { detail::shut_down(*c); });
  }
  if (auto t = set_socket_timeouts(core->fd, timings.io_timeout); !t) return std::unexpected(t.error());

  core->session = libssh2_session_init_ex(nullptr, nullptr, nullptr, core.get());
  if (core->session == nullptr) {
    return std::unexpected(DesktopError::blocking_ssh(LIBSSH2_ERROR_ALLOC, "Unable to create a libssh2 session"));
  }
  BlockingSshSession session(core);
  libssh2_session_callback_set2(core->session, LIBSSH2_CALLBACK_RECV,
                                reinterpret_cast<libssh2_cb_generic*>(&stamping_recv));
  libssh2_session_callback_set2(core->session, LIBSSH2_CALLBACK_SEND,
                                reinterpret_cast<libssh2_cb_generic*>(&counting_send));
  libssh2_session_set_blocking(core->session, 1);
  // The socket time-outs alone do not bound libssh2's own waits (it polls a
  // non-blocking socket), so the same bound is given to libssh2.
  libssh2_session_set_timeout(core->session, static_cast<long>(timings.io_timeout.count()));

  // The key type to ask for comes from known_hosts, so a host met for the
  // first time waits for any other connection of ours that is meeting it
  // (ssh/first_contact.h) until that one has recorded its key.
  auto first_contact = await_first_contact(cfg.host, cfg.port, core->timings.io_timeout, stop);
  if (!first_contact) return std::unexpected(DesktopError::io(ECANCELED));
  prefer_known_host_key_types(core->session, cfg);
  const auto heard_before_handshake = core->last_received;
  if (libssh2_session_handshake(core->session, core->fd) != 0) {
    if (libssh2_session_last_errno(core->session) == LIBSSH2_ERROR_TIMEOUT) {
      core->broken = true;
      return std::unexpected(server_stopped_answering(session, texts::kWaitHandshake, true));
    }
    // Bytes came, but their first line was no SSH identification (libssh2
    // takes it for the banner whatever it says): a web server on the port.
    const char* banner = libssh2_session_banner_get(core->session);
    const bool identified = banner != nullptr && std::string_view(banner).starts_with("SSH-");
    if (core->last_received != heard_before_handshake && !identified) {
      if (banner != nullptr && std::string_view(banner).starts_with(texts::kSshdTurnedAwayLine)) {
        return std::unexpected(DesktopError::message(turned_away_text(cfg.host, cfg.port)));
      }
      return std::unexpected(DesktopError::message(not_ssh_server_text(cfg.host, cfg.port)));
    }
    return std::unexpected(session.last_error());
  }

  size_t key_len = 0;
  int key_type = LIBSSH2_HOSTKEY_TYPE_UNKNOWN;
  const char* key = libssh2_session_hostkey(core->session, &key_len, &key_type);
  if (key == nullptr) return std::unexpected(session.last_error());
  if (auto known = check_known_host(cfg.host, cfg.port, host_key_type_name(key_type),
                                    std::span(reinterpret_cast<const uint8_t*>(key), key_len));
      !known) {
    return std::unexpected(DesktopError::message(known.error()));
  }
  first_contact->release();

  if (auto auth = detail::authenticate(session, cfg); !auth) return std::unexpected(auth.error());
  // Only now: in blocking mode libssh2 ends a wait for the server when the
  // next keepalive falls due, so with keepalives configured a login that
  // takes the server longer than one keepalive interval would fail long
  // before the I/O time-out. The session is used non-blocking from here on
  // wherever it waits for the server.
  libssh2_keepalive_config(core->session, 1, static_cast<unsigned>(core->timings.keepalive_interval.count()));
  return session;
}

DesktopError server_stopped_answering(const BlockingSshSession& session, const char* what, bool io_timeout) {
  const auto seconds = [](auto d) { return std::chrono::round<std::chrono::milliseconds>(d).count() / 1000.0; };
  std::string why;
  if (!io_timeout) {
    why = fmt::format("{} keepalive requests unanswered, nothing from it for {:.1f} s", session.core()->unanswered,
                      seconds(std::chrono::steady_clock::now() - session.core()->last_received));
  } else {
    why = fmt::format("nothing from it for {:g} s", seconds(session.timings().io_timeout));
  }
  return DesktopError::io_message(fmt::format("{}{}: {}", texts::kServerStoppedAnswering, what, why));
}

std::expected<void, DesktopError> wait_for_session_socket(BlockingSshSession& session) {
  return wait_for_session_socket(session, std::chrono::steady_clock::time_point::max());
}

namespace {

// Waits for the socket as wait_for_session_socket says; `for_room`: until
// it takes bytes, whatever libssh2 last waited on. An I/O time-out's
// deadline only ever moves later, so the poll never ends early for it; one
// that moved is found at the next call, a second later at most.
std::expected<void, DesktopError> wait_on_session(BlockingSshSession& session, const WaitBound& bound,
                                                  bool for_room) {
  // What the server sent counts as hearing from it whatever the wait is
  // for: while the socket takes nothing, or a packet of ours waits to be
  // finished, no call of the step reads, and the server's answers and window
  // adjustments would sit unread. A read that sends nothing of its own takes
  // them in where the wait knows the channel (ssh/send_turn.h); the step
  // then goes again at once, since what libssh2 took in wakes no poll.
  if (LIBSSH2_CHANNEL* channel = bound.channel(); channel != nullptr && quiet_read_bytes(channel)) {
    const auto heard_before = session.core()->last_data;
    char none = 0;
    (void)session.read([&] { return libssh2_channel_read_ex(channel, 0, &none, 0); });
    if (session.core()->last_data != heard_before) return {};
  }
  const int unread = session.note_unread();
  // peer_gone looks at what the server's host has taken, which an I/O
  // time-out's deadline counts from.
  if (session.peer_gone()) {
    session.mark_broken();
    return std::unexpected(server_stopped_answering(session, bound.what()));
  }
  const auto deadline = bound.deadline(session);
  const auto now = std::chrono::steady_clock::now();
  if (now >= deadline) {
    session.mark_broken();
    if (!bound.is_io_timeout()) {
      return std::unexpected(
          DesktopError::io_message(fmt::format("{}{}: no answer in time", texts::kServerStoppedAnswering, bound.what())));
    }
    return std::unexpected(server_stopped_answering(session, bound.what(), true));
  }
  // Sends nothing while a packet waits or the socket has no room.
  (void)session.send_keepalive();
  const int dirs = for_room ? LIBSSH2_SESSION_BLOCK_OUTBOUND : libssh2_session_block_directions(session.raw());
  pollfd p{session.socket_fd(), 0, 0};
  if ((dirs & LIBSSH2_SESSION_BLOCK_INBOUND) != 0 || dirs == 0) p.events |= POLLIN;
  if ((dirs & LIBSSH2_SESSION_BLOCK_OUTBOUND) != 0) p.events |= POLLOUT;
  // The server's next bytes end the wait as well, to be counted; bytes that
  // wait unread already, and that nothing here can take in, would end it at
  // once: the next look counts what comes on top of them.
  if (unread == 0) p.events |= POLLIN;
  // With nothing to wait for, libssh2 only wants to be called again soon.
  const auto wait = std::min(std::chrono::milliseconds(dirs == 0 ? 10 : 1000),
                             std::chrono::ceil<std::chrono::milliseconds>(deadline - now));
  if (::poll(&p, 1, static_cast<int>(wait.count())) < 0 && errno != EINTR) {
    return std::unexpected(DesktopError::io(errno));
  }
  return {};
}

}  // namespace

std::expected<void, DesktopError> wait_for_session_socket(BlockingSshSession& session, const WaitBound& bound) {
  return wait_on_session(session, bound, false);
}

std::expected<void, DesktopError> wait_for_session_room(BlockingSshSession& session, const WaitBound& bound) {
  return wait_on_session(session, bound, true);
}

bool send_keepalive_if_due(BlockingSshSession& session, std::string_view label) {
  int rc = 0;
  if (session.send_keepalive(&rc)) return true;
  if (rc != 0 && rc != LIBSSH2_ERROR_EAGAIN) {
    desktop_log(fmt::format("{} keepalive failed: {}", label, detail::session_error_text(session.raw(), rc)));
  }
  return false;
}

}  // namespace orvane::ssh
