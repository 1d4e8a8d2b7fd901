#pragma once
// A port on 127.0.0.1 that accepts connections (the kernel queues them) for
// the life of the object: a machine a reachability check finds reachable.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>

namespace orvane::testing {

class OpenPort {
 public:
  OpenPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 16);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~OpenPort() { ::close(fd_); }
  OpenPort(const OpenPort&) = delete;
  OpenPort& operator=(const OpenPort&) = delete;
  uint16_t port() const { return port_; }
  // Waits up to `bound` until a connection waits in the queue (true).
  bool wait_for_connection(std::chrono::milliseconds bound) const {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(bound.count())) > 0;
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

}  // namespace orvane::testing
