/*
 * Resolves a host and tries its addresses one after another on non-blocking sockets, sleeping in
 * poll on the socket and on a wake descriptor together. A stop request reaches that sleep through
 * a callback that signals the WakeFd, and one WakeFd serves all attempts of a call. Each attempt
 * reports a plain errno value, which the calling function turns into a TcpConnectError, with
 * ECANCELED standing for the stop.
 */
#include "util/tcp_connect.h"

#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <memory>
#include <string>

#include "util/wake_fd.h"

namespace orvane {
namespace {

struct AddrInfoDeleter {
  void operator()(addrinfo* ai) const { ::freeaddrinfo(ai); }
};

// Connects one socket to one address: the socket, or an errno value
// (ECANCELED once `wake` is readable, that is, once the stop was requested).
std::expected<UniqueFd, int> connect_one(const addrinfo& ai, const WakeFd& wake) {
  UniqueFd fd(::socket(ai.ai_family, ai.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai.ai_protocol));
  if (!fd) return std::unexpected(errno);
  if (::connect(fd.get(), ai.ai_addr, ai.ai_addrlen) == 0) return fd;
  if (errno != EINPROGRESS) return std::unexpected(errno);
  // Sleeps until the connection stands or fails, or the stop comes: no time
  // slices, the stop's descriptor wakes the poll.
  for (;;) {
    pollfd p[2] = {{fd.get(), POLLOUT, 0}, {wake.fd(), POLLIN, 0}};
    const int n = ::poll(p, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    // Looked at before the socket: when both are ready in one wake-up, the stop wins and the
    // returning function closes the socket.
    if (p[1].revents != 0) return std::unexpected(ECANCELED);
    if (p[0].revents == 0) continue;
    int err = 0;
    socklen_t len = sizeof err;
    // Readiness only says that the attempt has ended. SO_ERROR says how: 0 for a connection, else
    // an errno such as ECONNREFUSED.
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err != 0) return std::unexpected(err);
    return fd;
  }
}

}  // namespace

std::string host_port_text(std::string_view host, uint16_t port) {
  const std::string port_text = std::to_string(port);
  if (host.find(':') != std::string_view::npos) return "[" + std::string(host) + "]:" + port_text;
  return std::string(host) + ":" + port_text;
}

std::expected<UniqueFd, TcpConnectError> tcp_connect_stoppable(std::string_view host, uint16_t port,
                                                               std::stop_token stop) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* raw = nullptr;
  const std::string host_text(host);
  const std::string port_text = std::to_string(port);
  const int rc = ::getaddrinfo(host_text.c_str(), port_text.c_str(), &hints, &raw);
  if (rc != 0) return std::unexpected(TcpConnectError{TcpConnectError::Kind::kResolve, rc, errno});
  std::unique_ptr<addrinfo, AddrInfoDeleter> list(raw);

  // Must be declared before `on_stop`. The callback is then destroyed first, and its destructor
  // waits for a run in another thread, so no signal reaches a destroyed WakeFd.
  WakeFd wake;
  if (!wake.valid()) return std::unexpected(TcpConnectError{TcpConnectError::Kind::kConnect, 0, wake.error()});
  // Runs at once when the stop was requested already.
  std::stop_callback on_stop(stop, [&wake] { wake.signal(); });
  int last_error = 0;
  for (const addrinfo* ai = list.get(); ai != nullptr; ai = ai->ai_next) {
    // Catches a stop that arrived between two attempts, before another socket is opened.
    if (stop.stop_requested()) return std::unexpected(TcpConnectError{TcpConnectError::Kind::kStopped});
    auto fd = connect_one(*ai, wake);
    if (fd) return std::move(*fd);
    if (fd.error() == ECANCELED) return std::unexpected(TcpConnectError{TcpConnectError::Kind::kStopped});
    last_error = fd.error();
  }
  // Still 0 only if the loop had no address to try, since a failed attempt leaves its errno here.
  if (last_error == 0) return std::unexpected(TcpConnectError{TcpConnectError::Kind::kNoAddress});
  return std::unexpected(TcpConnectError{TcpConnectError::Kind::kConnect, 0, last_error});
}

}  // namespace orvane
