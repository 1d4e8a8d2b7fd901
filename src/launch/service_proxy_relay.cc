/*
 * Carries one accepted client connection to the existing service and back. proxy_connection runs
 * the stages in order: read the request head, check its host, connect, then hand both sockets to
 * relay with the rewritten head as the first bytes to send. relay keeps one Direction per way and
 * lets step advance each after a poll; the response rewriter sits on the service-to-client way
 * alone. Body bytes that arrived with the head are queued right behind it, since they have already
 * left the client's socket.
 */
#include "launch/service_proxy_relay.h"

#include <fmt/format.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <string_view>

#include "launch/service_proxy_head.h"
#include "launch/service_proxy_texts.h"
#include "ssh/async_tcp.h"
#include "util/would_block.h"

namespace orvane::launch {
namespace {

// After the refusal answer, how long the rest of a request is read and
// dropped, so closing does not reset the connection before the client has
// read the answer.
constexpr auto kRefusalDrainTime = std::chrono::seconds(1);

// Waits until `fd` is ready for `events`; the revents, or nullopt when the
// stop token was requested first.
std::optional<short> wait_ready(int fd, short events, const std::stop_token& stop) {
  for (;;) {
    if (stop.stop_requested()) return std::nullopt;
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, kProxyPollSliceMs);
    if (n > 0) return p.revents;
    // A failed poll is passed on as readiness: the callers test only for nullopt and go back to
    // send or recv, which reports the socket's error.
    if (n < 0 && errno != EINTR) return POLLERR;
  }
}

bool send_all(int fd, std::string_view bytes, const std::stop_token& stop) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n > 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
    } else if (n < 0 && would_block(errno)) {
      if (!wait_ready(fd, POLLOUT, stop)) return false;
    } else {
      return false;
    }
  }
  return true;
}

void refuse_request(int fd, uint16_t proxy_port, const std::stop_token& stop) {
  const std::string body = fmt::format(proxy_texts::kRefusedHostBody, proxy_port, proxy_port);
  if (!send_all(fd, fmt::format(proxy_texts::kRefusedHostResponse, body.size(), body), stop)) return;
  ::shutdown(fd, SHUT_WR);
  const auto deadline = std::chrono::steady_clock::now() + kRefusalDrainTime;
  char buffer[kProxyCopyBufferBytes];
  while (std::chrono::steady_clock::now() < deadline && !stop.stop_requested()) {
    pollfd p{fd, POLLIN, 0};
    // A quiet slice only leads back to the deadline check, so the drain can run one slice over, to
    // about 1.25 seconds.
    if (::poll(&p, 1, kProxyPollSliceMs) <= 0) continue;
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n == 0 || (n < 0 && !would_block(errno))) return;
  }
}

// The head of the client's request, or nullopt when the connection is to be
// closed without an answer.
std::optional<RequestHeadReader> read_request_head(int fd, const std::stop_token& stop) {
  RequestHeadReader reader;
  char buffer[kProxyCopyBufferBytes];
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n > 0) {
      switch (reader.feed(std::string_view(buffer, static_cast<size_t>(n)))) {
        case RequestHeadReader::State::kComplete: return reader;
        case RequestHeadReader::State::kTooLarge: return std::nullopt;
        case RequestHeadReader::State::kNeedMore: continue;
      }
    }
    if (n == 0) {
      // End of stream is not an error here: a partial head still goes through the host check, and
      // an empty one makes proxy_connection return.
      reader.finish();
      return reader;
    }
    if (!would_block(errno)) return std::nullopt;
    if (!wait_ready(fd, POLLIN, stop)) return std::nullopt;
  }
}

// One direction of the relay.
struct Direction {
  int from = -1;
  int to = -1;
  std::string pending;  // read from `from`, not yet written to `to`
  // Bytes of pending already sent: after 5000 of 8192, the next send starts at 5000 with 3192 to
  // go.
  size_t offset = 0;
  bool from_done = false;
  bool to_shut = false;
  ResponseHeadRewriter* rewriter = nullptr;

  bool has_pending() const { return offset < pending.size(); }
  // Reading waits until pending is empty, so a slow receiver holds back its sender instead of
  // letting pending grow.
  bool wants_read() const { return !from_done && !has_pending(); }
  bool finished() const { return from_done && !has_pending() && to_shut; }

  // Drops unsent bytes after an I/O error. to_shut is left alone, so step still shuts down the
  // destination's sending side.
  void end() {
    from_done = true;
    pending.clear();
    offset = 0;
  }
};

// Moves what it can in one direction; false when the connection must be
// given up as a whole.
bool step(Direction& d, short from_revents, short to_revents, char* buffer) {
  // POLLERR and POLLHUP count as well: the send then fails and ends the direction, instead of
  // leaving pending waiting for a POLLOUT that may not come.
  if (d.has_pending() && (to_revents & (POLLOUT | POLLERR | POLLHUP)) != 0) {
    const ssize_t n = ::send(d.to, d.pending.data() + d.offset, d.pending.size() - d.offset, MSG_NOSIGNAL);
    if (n > 0) {
      d.offset += static_cast<size_t>(n);
      if (!d.has_pending()) {
        d.pending.clear();
        d.offset = 0;
      }
    } else if (n < 0 && !would_block(errno)) {
      d.end();
    }
  }
  if (d.wants_read() && (from_revents & (POLLIN | POLLERR | POLLHUP)) != 0) {
    const ssize_t n = ::recv(d.from, buffer, kProxyCopyBufferBytes, 0);
    if (n > 0) {
      const std::string_view bytes(buffer, static_cast<size_t>(n));
      if (d.rewriter != nullptr) {
        // May add nothing while the response head is incomplete; has_pending then stays false and
        // the direction goes on reading.
        if (!d.rewriter->feed(bytes, d.pending)) return false;
      } else {
        d.pending.assign(bytes);
      }
    } else if (n == 0 || !would_block(errno)) {
      d.from_done = true;
      // A clean end releases what the rewriter holds back, to be sent before the shutdown; a recv
      // error discards through end() instead.
      if (d.rewriter != nullptr && n == 0) d.rewriter->finish(d.pending);
      if (n != 0) d.end();
    }
  }
  if (d.from_done && !d.has_pending() && !d.to_shut) {
    ::shutdown(d.to, SHUT_WR);
    d.to_shut = true;
  }
  return true;
}

void relay(int client, int service, std::string first_bytes, const std::stop_token& stop) {
  ResponseHeadRewriter rewriter;
  Direction up;
  up.from = client;
  up.to = service;
  up.pending = std::move(first_bytes);
  Direction down;
  down.from = service;
  down.to = client;
  down.rewriter = &rewriter;
  char buffer[kProxyCopyBufferBytes];
  while (!(up.finished() && down.finished())) {
    if (stop.stop_requested()) return;
    const short client_events = static_cast<short>((up.wants_read() ? POLLIN : 0) | (down.has_pending() ? POLLOUT : 0));
    const short service_events = static_cast<short>((down.wants_read() ? POLLIN : 0) | (up.has_pending() ? POLLOUT : 0));
    // An fd of -1 makes poll skip the entry and leave its revents 0. With the real fd and no
    // events, poll would still report POLLHUP or POLLERR at once, and the loop would spin.
    pollfd fds[2] = {{client_events != 0 ? client : -1, client_events, 0},
                     {service_events != 0 ? service : -1, service_events, 0}};
    const int n = ::poll(fds, 2, kProxyPollSliceMs);
    if (n < 0 && errno != EINTR) return;
    if (n <= 0) continue;
    if (!step(up, fds[0].revents, fds[1].revents, buffer)) return;
    // The revents swap places because this way reads from the service and writes to the client.
    // Both ways can share one buffer, as step copies what it read into pending before it returns.
    if (!step(down, fds[1].revents, fds[0].revents, buffer)) return;
  }
}

// The text to resolve: an IPv6 literal without its square brackets.
std::string resolvable_host(const std::string& host) {
  // "[::1]" becomes "::1" for the resolver; the Host line is built from the bracketed form, which
  // keeps the port apart from the address.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

}  // namespace

void proxy_connection(UniqueFd client, const ProxyTarget& target, uint16_t proxy_port, std::stop_token stop) {
  auto reader = read_request_head(client.get(), stop);
  if (!reader || reader->head().empty()) return;
  if (!request_host_allowed(reader->head(), proxy_port)) {
    refuse_request(client.get(), proxy_port, stop);
    return;
  }
  auto service = ssh::tcp_connect(resolvable_host(target.host), target.port, stop);
  if (!service) return;
  UniqueFd service_fd(*service);
  std::string first_bytes = rebuild_request_head(reader->head(), target.host, target.port) + reader->leftover();
  relay(client.get(), service_fd.get(), std::move(first_bytes), stop);
}

}  // namespace orvane::launch
