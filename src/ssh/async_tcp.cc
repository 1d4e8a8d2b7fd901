/*
 * Opens a TCP connection and hands back a bare descriptor or a ready error text, and changes how a
 * live socket treats its queued bytes. A failed attempt passes from tcp_connect through
 * connect_error_text, which the blocking stack calls too, so both word it alike. Nothing is kept
 * between calls.
 */
#include "ssh/async_tcp.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <utility>

#include "core/desktop_error.h"
#include "ssh/async_texts.h"
#include "ssh/texts.h"
#include "util/tcp_connect.h"

namespace orvane::ssh {

std::string connect_error_text(const TcpConnectError& e, std::string_view host, uint16_t port) {
  const std::string where = host_port_text(host, port);
  switch (e.kind) {
    case TcpConnectError::Kind::kResolve:
      // For EAI_SYSTEM the resolver's code only says that a system call failed, so the text comes
      // from the saved errno.
      return texts::kResolveFailedPrefix + where + ": " +
             (e.code == EAI_SYSTEM ? os_error_text(e.error) : std::string(::gai_strerror(e.code)));
    case TcpConnectError::Kind::kNoAddress:
      return texts::kNoAddressPrefix + where;
    case TcpConnectError::Kind::kStopped:
      return async_texts::kCancelled;
    // Leaves the switch for the return below it, which words e.error.
    case TcpConnectError::Kind::kConnect:
      break;
  }
  return texts::kConnectFailedPrefix + where + ": " + os_error_text(e.error);
}

std::string not_ssh_server_text(std::string_view host, uint16_t port) {
  return texts::kNotSshServerPrefix + host_port_text(host, port) + texts::kNotSshServerSuffix;
}

std::string turned_away_text(std::string_view host, uint16_t port) {
  return texts::kTurnedAwayPrefix + host_port_text(host, port) + texts::kTurnedAwaySuffix;
}

std::expected<int, std::string> tcp_connect(std::string_view host, uint16_t port, std::stop_token stop) {
  auto fd = tcp_connect_stoppable(host, port, std::move(stop));
  if (!fd) return std::unexpected(connect_error_text(fd.error(), host, port));
  // Without no-delay, Nagle's algorithm would hold small packets back until earlier bytes are
  // acknowledged.
  const int on = 1;
  (void)::setsockopt(fd->get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  // Gives up the wrapper's ownership: from here the caller must close the descriptor.
  return fd->release();
}

// The descriptor stays open, so its owner still has to close it.
void abort_connection(int fd) {
  // Disconnecting a TCP socket (connect with AF_UNSPEC) resets the
  // connection and drops its send queue at once, for every descriptor of
  // the socket; shutdown() would leave the queue to drain before its FIN.
  sockaddr unspecified{};
  unspecified.sa_family = AF_UNSPEC;
  (void)::connect(fd, &unspecified, sizeof unspecified);
  (void)::shutdown(fd, SHUT_RDWR);
}

void limit_unsent_bytes(int fd, int bytes) {
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &bytes, sizeof bytes);
}

}  // namespace orvane::ssh
