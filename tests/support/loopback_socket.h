#pragma once
// Plain TCP on 127.0.0.1 for the tests' and benchmarks' own services and
// clients.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace orvane::testing {

// Writes all of `n` bytes; false when the peer is gone.
inline bool write_all(int fd, const char* data, size_t n) {
  while (n > 0) {
    const ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    data += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

inline bool send_all(int fd, std::string_view bytes) { return write_all(fd, bytes.data(), bytes.size()); }

// A socket listening on 127.0.0.1 at a port the kernel chooses, which goes
// to `*port` (0 when it could not listen), queuing up to `backlog`
// connections not yet accepted.
inline int listen_loopback(uint16_t* port, int backlog = 128) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  const bool listening = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                         ::listen(fd, backlog) == 0 &&
                         ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
  *port = listening ? ntohs(addr.sin_port) : 0;
  return fd;
}

// A client socket connected to 127.0.0.1:`port`, with TCP_NODELAY when
// asked; -1 when refused.
inline int connect_loopback(uint16_t port, bool nodelay = false) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  if (nodelay) {
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  return fd;
}

}  // namespace orvane::testing
