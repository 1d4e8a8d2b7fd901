#pragma once
// The TCP side of the asynchronous SSH stack: opening the connection, and
// bounding what the kernel keeps unsent (what the kernel says of the peer is
// in ssh/tcp_state.h).
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "ssh/tcp_state.h"
#include "util/tcp_connect.h"

namespace orvane::ssh {

// Resolves `host` (used as given) and connects to `port`, trying the resolved
// addresses in turn; the first that accepts wins, otherwise the failure of the
// last one is returned. No time limit beyond the operating system's; a stop
// request aborts the attempt at once. TCP no-delay is switched on (a failure to
// do so is ignored). The returned socket is non-blocking and owned by the
// caller. Error texts are English: the resolver's or the system's message.
std::expected<int, std::string> tcp_connect(std::string_view host, uint16_t port, std::stop_token stop);

// The text of a failed connection attempt to host:port (tcp_connect_stoppable),
// as both SSH stacks word it: every failure but a stop names the host and
// port (texts::kConnectFailedPrefix and the others).
std::string connect_error_text(const TcpConnectError& error, std::string_view host, uint16_t port);

// The text for a peer at host:port that answered, but not as an SSH server.
std::string not_ssh_server_text(std::string_view host, uint16_t port);

// The error of an SSH server that turned the connection away before its
// greeting (texts::kTurnedAwayPrefix).
std::string turned_away_text(std::string_view host, uint16_t port);

// Ends the connection at once: the peer gets a reset, and the bytes the
// kernel still held for it are dropped, so that they no longer take up a
// slow uplink that another connection (the removal of a stopped upload's
// temporary file, say) needs. Blocked reads and polls on it return.
void abort_connection(int fd);

// Bounds the bytes the kernel keeps unsent for this socket (TCP_NOTSENT_LOWAT):
// poll() reports room only once fewer than about half of `bytes` wait, and a
// send takes little more than `bytes`. Without it the kernel's send buffer
// grows to hundreds of kilobytes behind a slow link, and whatever is written
// after them (a resize, a keepalive) waits for all of those. A failure is
// ignored: the connection works as before.
void limit_unsent_bytes(int fd, int bytes);

}  // namespace orvane::ssh
