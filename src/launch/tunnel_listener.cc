#include "launch/tunnel_listener.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include <fmt/format.h>

#include "core/desktop_log.h"
#include "launch/tunnel_texts.h"

namespace orvane {

std::expected<std::shared_ptr<TunnelListenerHandle>, DesktopError> TunnelListenerHandle::create(
    std::shared_ptr<std::atomic<bool>> stop) {
  std::shared_ptr<TunnelListenerHandle> handle(new TunnelListenerHandle(std::move(stop)));
  if (!handle->wake_.valid()) return std::unexpected(DesktopError::io(handle->wake_.error()));
  return handle;
}

TunnelListenerHandle::~TunnelListenerHandle() = default;

void TunnelListenerHandle::request_stop() {
  stop->store(true);
  wake_.signal();
}

bool TunnelListenerHandle::wait_released(std::chrono::milliseconds bound) {
  std::unique_lock lock(mutex_);
  return released_cv_.wait_for(lock, bound, [this] { return released_; });
}

void TunnelListenerHandle::mark_released() {
  std::lock_guard lock(mutex_);
  released_ = true;
  released_cv_.notify_all();
}

namespace launch {
namespace {

namespace tt = tunnel_texts;

// How long the listener pauses when the process is short of descriptors or
// memory: the connection stays pending, so accepting again at once would
// fail again at once. Otherwise it waits without a time-out.
constexpr int kShortagePauseMs = 80;
constexpr int kNoTimeout = -1;
constexpr int kListenBacklog = 128;

// Errors of one pending connection (accept(2) passes them on) or of an
// interrupted call: the next accept may well succeed.
bool connection_error(int err) {
  switch (err) {
    case EINTR:
    case ECONNABORTED:
    case EPROTO:
    case EPERM:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
      return true;
    default:
      return false;
  }
}

bool shortage(int err) { return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM; }

bool stopping(const TunnelListenerHandle& handle, const std::stop_token& token) {
  return handle.stop_requested() || token.stop_requested();
}

// Waits up to `ms` (kNoTimeout: for as long as it takes) for the listening
// socket (when `listen_fd` >= 0) or the handle's wake-up. False when poll
// itself failed.
bool wait_for_listener(int listen_fd, const TunnelListenerHandle& handle, int ms) {
  pollfd p[2] = {{listen_fd, POLLIN, 0}, {handle.wake_fd(), POLLIN, 0}};
  const int rc = ::poll(p, 2, ms);
  return rc >= 0 || errno == EINTR;
}

}  // namespace

std::expected<UniqueFd, DesktopError> bind_tunnel_port(uint16_t port) {
  const auto failed = [port](int err) {
    return std::unexpected(DesktopError::message(fmt::format(tt::kBindFailed, port, os_error_text(err))));
  };
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return failed(errno);
  const int one = 1;
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) return failed(errno);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return failed(errno);
  if (::listen(fd.get(), kListenBacklog) != 0) return failed(errno);
  return fd;
}

void run_accept_loop(UniqueFd listener, TunnelListenerHandle& handle, const std::stop_token& token,
                     const std::function<void(UniqueFd)>& on_connection) {
  // Program shutdown stops `token` without touching the handle: it has to
  // wake the poll below as a remover's stop does.
  const std::stop_callback wake_on_stop(token, [&handle] { handle.wake(); });
  bool running = true;
  while (running && !stopping(handle, token)) {
    if (!wait_for_listener(listener.get(), handle, kNoTimeout)) break;
    // Everything pending, unless a stop comes in between.
    while (!stopping(handle, token)) {
      UniqueFd conn(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (!conn) {
        const int err = errno;
        if (err == EAGAIN || err == EWOULDBLOCK) break;
        if (connection_error(err)) continue;
        if (shortage(err)) {
          (void)wait_for_listener(-1, handle, kShortagePauseMs);
          break;
        }
        running = false;
        break;
      }
      on_connection(std::move(conn));
    }
  }
  listener.reset();
  handle.mark_released();
}

void tunnel_listener(UniqueFd listener, RemoteConfig cfg, std::shared_ptr<TunnelListenerHandle> handle,
                     ThreadRegistry& threads, TunnelOptions options, std::stop_token token) {
  const std::string connection_name = fmt::format("tunnel connection 127.0.0.1:{}", cfg.local_port);
  // Shared by this tunnel's connections, which may outlive the listener.
  const auto logins = std::make_shared<TunnelLogins>();
  run_accept_loop(std::move(listener), *handle, token, [&](UniqueFd conn) {
    auto started = threads.spawn(connection_name, [conn = std::move(conn), cfg, options,
                                                   logins](std::stop_token stop) mutable {
      auto done = tunnel_connection(std::move(conn), cfg, options, *logins, stop);
      if (!done) desktop_log(fmt::format(tt::kLogSetUpFailed, display_desktop_error(done.error())));
    });
    if (!started) desktop_log(fmt::format(tt::kLogConnectionThreadFailed, started.error()));
  });
}

}  // namespace launch
}  // namespace orvane
