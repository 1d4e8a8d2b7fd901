#include "ssh/async_tcp.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "core/desktop_error.h"
#include "ssh/async_texts.h"

namespace orvane::ssh {
namespace {

// How often a pending connect looks at the stop request.
constexpr int kConnectPollSliceMs = 100;

struct AddrInfoDeleter {
  void operator()(addrinfo* ai) const { ::freeaddrinfo(ai); }
};

// Connects one socket to one address; returns the socket or an errno value.
std::expected<int, int> connect_one(const addrinfo& ai, const std::stop_token& stop) {
  const int fd = ::socket(ai.ai_family, ai.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai.ai_protocol);
  if (fd < 0) return std::unexpected(errno);
  if (::connect(fd, ai.ai_addr, ai.ai_addrlen) == 0) return fd;
  if (errno != EINPROGRESS) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(err);
  }
  for (;;) {
    if (stop.stop_requested()) {
      ::close(fd);
      return std::unexpected(ECANCELED);
    }
    pollfd p{fd, POLLOUT, 0};
    const int n = ::poll(&p, 1, kConnectPollSliceMs);
    if (n < 0 && errno != EINTR) {
      const int err = errno;
      ::close(fd);
      return std::unexpected(err);
    }
    if (n <= 0) continue;
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err == 0) return fd;
    ::close(fd);
    return std::unexpected(err);
  }
}

}  // namespace

std::expected<int, std::string> tcp_connect(std::string_view host, uint16_t port, std::stop_token stop) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* raw = nullptr;
  const std::string host_text(host);
  const std::string port_text = std::to_string(port);
  const int rc = ::getaddrinfo(host_text.c_str(), port_text.c_str(), &hints, &raw);
  if (rc != 0) {
    if (rc == EAI_SYSTEM) return std::unexpected(async_texts::kResolveFailedPrefix + os_error_text(errno));
    return std::unexpected(async_texts::kResolveFailedPrefix + std::string(::gai_strerror(rc)));
  }
  std::unique_ptr<addrinfo, AddrInfoDeleter> list(raw);

  int last_error = 0;
  for (const addrinfo* ai = list.get(); ai != nullptr; ai = ai->ai_next) {
    auto fd = connect_one(*ai, stop);
    if (fd) {
      const int on = 1;
      (void)::setsockopt(*fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      return *fd;
    }
    if (fd.error() == ECANCELED) return std::unexpected(std::string(async_texts::kCancelled));
    last_error = fd.error();
  }
  if (last_error == 0) return std::unexpected(std::string(async_texts::kNoAddress));
  return std::unexpected(os_error_text(last_error));
}

void limit_unsent_bytes(int fd, int bytes) {
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &bytes, sizeof bytes);
}

}  // namespace orvane::ssh
