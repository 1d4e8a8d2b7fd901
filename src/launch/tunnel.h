#pragma once
// Loopback tunnels: http://127.0.0.1:<localPort>/ on this machine reaches the
// service at 127.0.0.1:<remotePort> on a user's machine, through one new SSH
// session and direct-tcpip channel per forwarded TCP connection.
//
// Threads. A tunnel has one listener thread; every connection it accepts
// gets a relay thread of its own, which alone owns the connection's socket,
// SSH session and channel. All of them belong to DesktopState's thread
// registry (workers.threads), which stops and joins them at shutdown. The
// tunnels map (DesktopState::tunnels) is touched only under its lock, by
// ensure_tunnel, disconnect_tunnel and cached_connection_status. An entry
// shares with its listener only the stop flag and the listener handle (a
// wake-up descriptor and a "port released" signal); a relay shares nothing.
//
// Stopping. Removing an entry (disconnect_tunnel, or ensure_tunnel on a port
// that has one) sets its stop flag and wakes the listener, which closes its
// port at once; the remover waits under the map lock until the port is
// closed (bounded by kListenerReleaseBound), so a new tunnel can bind it
// straight away. Connections already accepted are not stopped: they run
// until both directions have ended, the server falls silent, or they idle
// past the limit. Program shutdown ends them all: the registry requests
// every thread's stop token; a listener and a relay see it at once (the
// token wakes their wait), and a stopped relay drops its session without
// waiting for the server.
//
// Waiting. Nothing sleeps blindly. A listener waits in poll() on its port
// and its wake-up descriptor, which a stop and the stop token signal, with no
// time-out: a tunnel without connections costs no wake-up at all. A
// relay pass that moved nothing waits in poll() on the client socket and the
// SSH socket for exactly what the pass was blocked on, and on a descriptor
// that its stop token wakes, until the next keepalive, idle-limit or
// server-silence check falls due: an idle connection costs no wake-up
// between keepalives, and a bulk transfer never waits on a timer. Before it
// sleeps, the relay makes sure libssh2 holds nothing for it that no socket
// would announce (data libssh2 took in while writing or sending a keepalive,
// room in the server's window). No call into libssh2 blocks while relaying
// (the session is non-blocking); opening a connection's session blocks that
// connection's thread only, for at most the session time-outs, and the
// stop token shuts that session's connection down, so a handshake or login
// the server does not finish ends at the stop. A connection waits for its
// login's turn among the tunnel's (launch/tunnel_logins.h) on a condition
// that the stop token ends, and a pause before a login is tried again
// likewise.
#include <chrono>
#include <cstdint>
#include <expected>
#include <string>

#include "core/desktop_error.h"
#include "core/desktop_state.h"
#include "core/remote_config.h"
#include "launch/tunnel_relay.h"
#include "util/json.h"

namespace orvane::launch {

// How long a remover waits for a stopped listener to close its port. The
// listener does so as soon as it is woken; this only bounds a thread that
// the system has not scheduled yet.
inline constexpr std::chrono::milliseconds kListenerReleaseBound{1000};

// Starts the tunnel of a launch on resolved.local_port, replacing the one
// there (its listener is stopped and its port released first; its open
// connections go on). `resolved` is the resolved connection record (the
// profile with the install root expanded): every forwarded connection opens
// its own session with it and a channel to 127.0.0.1:resolved.remote_port.
// `url` and `embed_url` are those of the launch's result. The port is bound
// before this returns, so the answer tells the truth: when it cannot be bound
// (another program owns it) nothing is inserted and the error is
// tunnel_texts::kBindFailed; a registry that refuses the listener thread gives
// kListenerThreadFailed. The old entry is gone in both cases. A poisoned map
// gives "desktop tunnels state lock poisoned" and changes nothing. Blocks the
// caller, with the map locked, only while an old listener lets go of the port.
// Any thread.
std::expected<void, DesktopError> ensure_tunnel(DesktopState& state, const RemoteConfig& resolved, std::string url,
                                                std::string embed_url, const TunnelOptions& options = {});

// Body of the command disconnect_tunnel: logs its command line, then takes
// the entry of `local_port` out of the map (if there is one), stops its
// listener and waits until the port is closed. New connections to the port
// are refused from then on; open ones go on. A port without a tunnel is no
// error and waits for nothing.
std::expected<void, DesktopError> disconnect_tunnel(DesktopState& state, uint16_t local_port);

// Body of the command cached_connection_status: the TunnelStatus of the entry
// recorded under `local_port` (localPort, remotePort, installRoot, url,
// embedUrl), or JSON null. It reports what the map records, not whether the
// listener still runs. Logs nothing.
std::expected<Json, DesktopError> cached_connection_status(DesktopState& state, uint16_t local_port);

}  // namespace orvane::launch
