#pragma once
// One accepted connection of the service proxy, from the client's first byte
// to the close of both sides.
//
// Threading: each accepted connection runs `proxy_connection` on a thread of
// its own, started by the proxy's accept loop through the program's thread
// registry; the relay needs no further threads. Both directions are served by
// one poll loop with one 8 KiB copy buffer each; a direction whose source
// ends (or fails) shuts down the sending side of its destination, so each
// peer sees the other's end of stream, and the connection closes once both
// directions have ended. Stopping or replacing the proxy does not end a
// connection; only the thread's stop token does (program shutdown), which
// every wait looks at within kProxyPollSliceMs.
#include <cstdint>
#include <stop_token>
#include <string>

#include "util/unique_fd.h"

namespace orvane::launch {

// How long one wait of a connection thread lasts at most before it looks at
// its stop token again.
inline constexpr int kProxyPollSliceMs = 250;
// Copy buffer of each relay direction.
inline constexpr size_t kProxyCopyBufferBytes = 8192;

// Where the proxy forwards to: the existing service's host as the URL parser
// gives it (square brackets kept for IPv6) and its port.
struct ProxyTarget {
  std::string host;
  uint16_t port = 0;
};

// Reads the client's request head (service_proxy_head.h), refuses a request
// that names another host than 127.0.0.1 or localhost on `proxy_port` with a
// 403 answer, connects to the target (each resolved address in turn), sends
// the rewritten head and the bytes that came after it, then relays both ways
// until both have ended. A client that sends nothing, a head over the limit,
// an unreachable service or any I/O error closes the connection without an
// answer; nothing is reported. `client` must be a non-blocking socket.
void proxy_connection(UniqueFd client, const ProxyTarget& target, uint16_t proxy_port, std::stop_token stop);

}  // namespace orvane::launch
