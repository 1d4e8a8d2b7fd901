#pragma once
// A TCP port on 127.0.0.1 that was free a moment ago (bound, then closed),
// for a server a test starts later or for a port nothing listens on.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <random>

namespace orvane::testing {

// Binds 127.0.0.1:`port` (0: the kernel chooses) and closes it again; the
// port that was bound, or 0 when it was taken.
inline uint16_t bind_and_release(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  socklen_t len = sizeof addr;
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                     ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
  ::close(fd);
  return bound ? ntohs(addr.sin_port) : 0;
}

// The port is taken below the kernel's range of ephemeral ports
// (ip_local_port_range), so the many outgoing loopback connections of the
// tests running beside cannot take it as their source port before the test
// binds it; the kernel's own choice when no port there is free.
inline uint16_t free_local_port() {
  int low = 32768;
  if (std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range"); range) range >> low;
  if (low > 4096) {
    thread_local std::mt19937 rng{std::random_device{}()};
    std::uniform_int_distribution<int> pick(low / 2, low - 1);
    for (int i = 0; i < 200; ++i) {
      if (const uint16_t port = bind_and_release(static_cast<uint16_t>(pick(rng)))) return port;
    }
  }
  return bind_and_release(0);
}

}  // namespace orvane::testing
