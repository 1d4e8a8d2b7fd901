#pragma once
// The relay of one tunnelled connection: the accepted local socket on one
// side, a fresh SSH session with one direct-tcpip channel to
// 127.0.0.1:remotePort on the other. Runs on the connection's own thread,
// which owns the socket, the session and the channel alone (see tunnel.h for
// the threading model).
#include <chrono>
#include <expected>
#include <stop_token>

#include "core/desktop_error.h"
#include "core/remote_config.h"
#include "launch/tunnel_logins.h"
#include "ssh/blocking_session.h"
#include "util/unique_fd.h"

namespace orvane::launch {

// The program's settings for every tunnelled connection; tests shorten them.
struct TunnelOptions {
  // Time-outs and keepalive bounds of each connection's own session. A
  // server that answers nothing, not even keepalives, for longer than these
  // allow ends the connection.
  ssh::SessionTimings session;
  // A connection that moves no data and sends no keepalive for longer than
  // this is closed ("tunnel idle timeout").
  std::chrono::milliseconds idle_limit{std::chrono::seconds(1800)};
};

// Relays between `local` (taken over; closed on return) and a direct-tcpip
// channel of a new session on `cfg` until both directions have ended, the
// connection idles past the limit, the server falls silent, or `stop` is
// requested (program shutdown; the session is then dropped without waiting
// for the server, also while it is being opened). Each direction ends on its
// own: the client's end of file goes to the server as channel EOF, the
// server's end reaches the client as a shutdown of the socket's writing
// half, after every byte read before it.
// The session is opened in its turn among the tunnel's `logins`, and
// opened again when the server dropped it before its greeting
// (open_tunnel_session).
// Fails only while setting up (session, channel, socket mode); the caller
// discards that error, and the client sees its connection closed. Failures
// while relaying are logged to desktop.log and end the direction concerned.
std::expected<void, DesktopError> tunnel_connection(UniqueFd local, const RemoteConfig& cfg,
                                                    const TunnelOptions& options, TunnelLogins& logins,
                                                    std::stop_token stop);

}  // namespace orvane::launch
