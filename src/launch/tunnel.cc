#include "launch/tunnel.h"

#include <thread>

#include <fmt/format.h>

#include "core/desktop_log.h"
#include "launch/tunnel_listener.h"
#include "launch/tunnel_texts.h"

namespace orvane::launch {
namespace {

namespace tt = tunnel_texts;

// An entry without a listener handle has no listener that could be woken or
// waited for: its flag is set and the remover waits the stop's usual time.
constexpr auto kFlagOnlyStopWait = std::chrono::milliseconds(120);

// Ends the listener of an entry just taken out of the map and waits until its
// port is closed. Called with the map locked, so nobody binds the port or
// looks at the map in between.
void stop_listener(const TunnelEntry& entry) {
  if (entry.listener) {
    entry.listener->request_stop();
    (void)entry.listener->wait_released(kListenerReleaseBound);
  } else {
    entry.stop->store(true);
    std::this_thread::sleep_for(kFlagOnlyStopWait);
  }
}

}  // namespace

std::expected<void, DesktopError> ensure_tunnel(DesktopState& state, const RemoteConfig& resolved, std::string url,
                                                std::string embed_url, const TunnelOptions& options) {
  const uint16_t port = resolved.local_port;
  auto tunnels = state.tunnels.lock();
  if (!tunnels) return std::unexpected(tunnels.error());
  auto& map = **tunnels;

  if (auto it = map.find(port); it != map.end()) {
    TunnelEntry old = std::move(it->second);
    map.erase(it);
    stop_listener(old);
  }

  auto listener = bind_tunnel_port(port);
  if (!listener) return std::unexpected(listener.error());
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto handle = TunnelListenerHandle::create(stop);
  if (!handle) return std::unexpected(DesktopError::message(fmt::format(tt::kBindFailed, port, handle.error().text())));

  // The registry asks the listener to end at shutdown the way a remover
  // does; the listener's socket goes with its body if no thread starts.
  auto started = state.workers.threads.spawn(
      fmt::format("tunnel listener 127.0.0.1:{}", port),
      [listener = std::move(*listener), cfg = resolved, handle = *handle, &threads = state.workers.threads,
       options](std::stop_token token) mutable {
        tunnel_listener(std::move(listener), std::move(cfg), std::move(handle), threads, std::move(options), token);
      },
      [handle = *handle] { handle->request_stop(); });
  if (!started) return std::unexpected(DesktopError::message(fmt::format(tt::kListenerThreadFailed, started.error())));

  TunnelEntry entry;
  entry.url = std::move(url);
  entry.embed_url = std::move(embed_url);
  entry.install_root = resolved.install_root;
  entry.cfg = resolved;
  entry.remote_port = resolved.remote_port;
  entry.stop = std::move(stop);
  entry.listener = std::move(*handle);
  map[port] = std::move(entry);
  return {};
}

std::expected<void, DesktopError> disconnect_tunnel(DesktopState& state, uint16_t local_port) {
  desktop_log(fmt::format(tt::kLogDisconnect, local_port));
  auto tunnels = state.tunnels.lock();
  if (!tunnels) return std::unexpected(tunnels.error());
  auto& map = **tunnels;
  if (auto it = map.find(local_port); it != map.end()) {
    TunnelEntry entry = std::move(it->second);
    map.erase(it);
    stop_listener(entry);
  }
  return {};
}

std::expected<Json, DesktopError> cached_connection_status(DesktopState& state, uint16_t local_port) {
  auto tunnels = state.tunnels.lock();
  if (!tunnels) return std::unexpected(tunnels.error());
  const auto& map = **tunnels;
  if (auto it = map.find(local_port); it != map.end()) return tunnel_status_json(local_port, it->second);
  return Json(nullptr);
}

}  // namespace orvane::launch
