#pragma once
// The HTTP heads that pass through the service proxy: the client's request
// head is read whole (bounded), checked and rewritten for the existing
// service; the service's response head is rewritten for the client. Only
// bytes are handled here, no sockets: the relay (service_proxy_relay.h) feeds
// them in. Plain values, used by one connection thread at a time.
//
// Every proxied connection carries exactly one request: the request asks the
// service to close after answering ("Connection: close"), and the answer
// tells the client the same, so a browser never sends a second request on it
// that would pass unread and unrewritten. WebSocket upgrades keep their
// "Connection: Upgrade": after the switch the connection is no longer HTTP.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace orvane::launch {

// A request head longer than this is refused (the connection is closed).
inline constexpr size_t kProxyHeadLimitBytes = 1024 * 1024;

// Collects the request head from the first bytes of a client connection, one
// line (up to and including a line feed) at a time: a line that is exactly
// "\n" or "\r\n" ends the head and belongs to it. What arrives after the head
// (the start of a body) is kept as the leftover, which belongs to the
// client's stream and is sent on right after the rewritten head.
class RequestHeadReader {
 public:
  enum class State { kNeedMore, kComplete, kTooLarge };

  State feed(std::string_view bytes);
  // The client's stream ended before the head did: what arrived (possibly
  // nothing) is the head.
  void finish();

  const std::string& head() const { return head_; }
  const std::string& leftover() const { return leftover_; }

 private:
  std::string buffer_;
  size_t line_start_ = 0;
  std::string head_;
  std::string leftover_;
};

// True when the head has exactly one Host line and it names the proxy itself:
// "127.0.0.1:<port>" or "localhost:<port>" (any letter case), or the name
// alone when the proxy listens on port 80. Anything else is a request that a
// page of another site made after pointing its own name at 127.0.0.1.
bool request_host_allowed(std::string_view head, uint16_t proxy_port);

// The head the existing service gets: the request line as sent; the Host line
// replaced by "Host: <host>:<port>" (port always written); Origin and Referer
// dropped; Connection and Keep-Alive replaced by "Connection: close" unless
// the request is a WebSocket-style upgrade; every other line as sent, in the
// client's letter case. Each line ends with "\r\n"; invalid UTF-8 becomes
// U+FFFD. A head without a Host line gets none.
std::string rebuild_request_head(std::string_view head, std::string_view service_host, uint16_t service_port);

// Rewrites the first final response head of the service for the client:
// Connection and Keep-Alive lines go and "Connection: close" comes before
// the blank line. Interim answers (100 Continue) pass as they are, and so does
// everything once the head is done, a 101 Switching Protocols head included.
class ResponseHeadRewriter {
 public:
  // Appends what the client gets for `bytes` to `out`. False when the
  // service's head passes kProxyHeadLimitBytes: the connection is given up.
  bool feed(std::string_view bytes, std::string& out);
  // The service's stream ended: whatever is held back goes to `out` as it is.
  void finish(std::string& out);
  bool passing_through() const { return passing_; }

 private:
  std::string buffer_;
  bool passing_ = false;
};

}  // namespace orvane::launch
