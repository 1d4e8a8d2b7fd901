#pragma once
// The loopback side of a tunnel: its listening socket, the handle through
// which the tunnel's entry stops it, and the body of its listener thread (see
// tunnel.h for the threading model).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>

#include "core/desktop_error.h"
#include "core/remote_config.h"
#include "core/thread_registry.h"
#include "launch/tunnel_relay.h"
#include "util/unique_fd.h"
#include "util/wake_fd.h"

namespace orvane {

// Shared by a tunnel's entry and its listener thread. The entry's remover
// calls request_stop() and wait_released(); the listener waits on wake_fd()
// beside its port and calls mark_released() once the port is closed.
struct TunnelListenerHandle {
  // Fails with the system's error when no wake-up descriptor can be made.
  static std::expected<std::shared_ptr<TunnelListenerHandle>, DesktopError> create(
      std::shared_ptr<std::atomic<bool>> stop);
  ~TunnelListenerHandle();
  TunnelListenerHandle(const TunnelListenerHandle&) = delete;
  TunnelListenerHandle& operator=(const TunnelListenerHandle&) = delete;

  // Sets the stop flag and wakes the listener. Any thread.
  void request_stop();
  // True when the stop flag is set.
  bool stop_requested() const { return stop->load(); }
  // Waits until the listener has closed its port, for at most `bound`. True
  // when it has. Any thread.
  bool wait_released(std::chrono::milliseconds bound);
  // Called by the listener thread, and only by it, after it closed its port.
  void mark_released();
  // Wakes the listener without setting the stop flag: for a stop that the
  // listener reads elsewhere (its thread's stop token). Any thread.
  void wake() const { wake_.signal(); }
  // Readable once a stop was requested or wake() was called.
  int wake_fd() const { return wake_.fd(); }

  const std::shared_ptr<std::atomic<bool>> stop;

 private:
  explicit TunnelListenerHandle(std::shared_ptr<std::atomic<bool>> stop_flag) : stop(std::move(stop_flag)) {}

  WakeFd wake_;
  std::mutex mutex_;
  std::condition_variable released_cv_;
  bool released_ = false;  // guarded by mutex_
};

namespace launch {

// Binds a listening TCP socket to 127.0.0.1:`port` (IPv4 loopback only),
// non-blocking. SO_REUSEADDR is set so that a tunnel can take its port back
// while connections of an earlier tunnel on it are still open or lingering;
// on Linux it never lets two sockets listen on one port, so a port another
// program listens on (on 127.0.0.1, on every address, over IPv6 or with
// SO_REUSEPORT) fails with EADDRINUSE. SO_REUSEPORT is never set. The error
// is the message kBindFailed with the port and the system's text.
std::expected<UniqueFd, DesktopError> bind_tunnel_port(uint16_t port);

// Accepts connections on the non-blocking `listener` until the handle's stop
// flag is set, `token` is stopped or accepting fails for good, handing each
// connection to `on_connection`; then closes the socket and marks the handle
// released. Between connections it sleeps in poll() on the port and the
// handle's wake-up descriptor, with no time-out: a remover's request_stop()
// and a stop of `token` (program shutdown) both signal that descriptor, so an
// idle listener costs no wake-up and still sees a stop at once. Errors of one
// pending connection are skipped; a shortage of descriptors or memory pauses
// it for 80 ms, since accepting again at once would fail again at once.
// Shared by tunnels and the service proxy.
void run_accept_loop(UniqueFd listener, TunnelListenerHandle& handle, const std::stop_token& token,
                     const std::function<void(UniqueFd)>& on_connection);

// Body of a tunnel's listener thread: run_accept_loop on `listener`, with a
// relay thread in `threads` (tunnel_connection with a copy of `cfg`) for each
// connection, not waited for; the relays share one TunnelLogins. A connection that gets no thread is closed at
// once and logged. Ends early, without a log line, on an accept error other
// than a connection's own failure or a passing shortage.
void tunnel_listener(UniqueFd listener, RemoteConfig cfg, std::shared_ptr<TunnelListenerHandle> handle,
                     ThreadRegistry& threads, TunnelOptions options, std::stop_token token);

}  // namespace launch
}  // namespace orvane
