#pragma once
// Opening a TCP connection that a stop request ends at once, whatever the
// network does: a host that drops connection attempts would otherwise hold
// the caller for the system's own retries, about two minutes. Both SSH stacks
// and the service proxy open their connections here; each words the errors
// its own way.
#include <cstdint>
#include <expected>
#include <stop_token>
#include <string>
#include <string_view>

#include "util/unique_fd.h"

namespace orvane {

struct TcpConnectError {
  enum class Kind {
    kResolve,    // the resolver failed: `code` is getaddrinfo's (EAI_*),
                 // `error` the errno with EAI_SYSTEM
    kNoAddress,  // the name resolved to no address
    kConnect,    // every address refused or failed: `error` is the last one's errno
    kStopped,    // the stop was requested before a connection stood
  };
  Kind kind = Kind::kConnect;
  int code = 0;
  int error = 0;
};

// "host:port" as users write it for an error text: an IPv6 address in
// brackets ("[::1]:22"), anything else as given.
std::string host_port_text(std::string_view host, uint16_t port);

// Resolves `host` (used as given; name resolution itself is not stopped) and
// connects to `port`, trying the resolved addresses in turn; the first that
// accepts wins. No time limit beyond the system's own; once `stop` is
// requested the attempt ends at once. The socket is non-blocking and
// close-on-exec; its other options are the caller's.
// Blocks the calling thread; any thread may call it.
std::expected<UniqueFd, TcpConnectError> tcp_connect_stoppable(std::string_view host, uint16_t port,
                                                               std::stop_token stop);

}  // namespace orvane
