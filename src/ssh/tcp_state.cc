// The kernel's TCP statistics of a socket. Kept apart from async_tcp.cc:
// the counters needed here are only in the kernel's own header, which cannot
// be included beside the C library's <netinet/tcp.h>.
#include <linux/tcp.h>
#include <netinet/in.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cstddef>

#include "ssh/tcp_state.h"

namespace orvane::ssh {
namespace {

// The kernel fills in as much of the structure as it knows; fields past
// what it wrote are absent.
bool read_tcp_info(int fd, tcp_info& info, socklen_t& len) {
  len = sizeof info;
  return ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) == 0;
}

}  // namespace

std::optional<std::chrono::milliseconds> socket_receive_idle(int fd) {
  tcp_info info{};
  socklen_t len = 0;
  if (!read_tcp_info(fd, info, len)) return std::nullopt;
  return std::chrono::milliseconds(info.tcpi_last_data_recv);
}

std::optional<SocketSendState> socket_send_state(int fd) {
  tcp_info info{};
  socklen_t len = 0;
  if (!read_tcp_info(fd, info, len)) return std::nullopt;
  if (len < offsetof(tcp_info, tcpi_bytes_acked) + sizeof info.tcpi_bytes_acked) return std::nullopt;
  int queued = 0;
  if (::ioctl(fd, SIOCOUTQ, &queued) != 0 || queued < 0) return std::nullopt;
  return SocketSendState{info.tcpi_bytes_acked, static_cast<uint64_t>(queued),
                         std::chrono::milliseconds(info.tcpi_last_ack_recv)};
}

}  // namespace orvane::ssh
