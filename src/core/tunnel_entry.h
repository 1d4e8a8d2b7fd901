#pragma once
// One running tunnel or the running service proxy, as DesktopState keeps it.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/remote_config.h"
#include "util/json.h"

namespace orvane {

// Defined by the tunnel code (launch/tunnel_listener.h): wakes a tunnel's
// listener and tells when it has given its port back.
struct TunnelListenerHandle;

struct TunnelEntry {
  std::string url;
  std::string embed_url;
  std::string install_root;
  std::optional<RemoteConfig> cfg;  // absent for the service proxy
  uint16_t remote_port = 0;
  // Shared with the listener (the accept loop of the proxy), which reads it
  // when its handle wakes it; setting it alone wakes nothing.
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  // The listener of a tunnel or the proxy's accept loop, so that a remover
  // can end it at once (request_stop sets `stop` and wakes it) and wait until
  // the port is free.
  std::shared_ptr<TunnelListenerHandle> listener;
};

// The JSON view of a tunnel (TunnelStatus): localPort, remotePort,
// installRoot, url, embedUrl, in this order.
inline Json tunnel_status_json(uint16_t local_port, const TunnelEntry& e) {
  Json j = Json::object();
  j["localPort"] = local_port;
  j["remotePort"] = e.remote_port;
  j["installRoot"] = e.install_root;
  j["url"] = e.url;
  j["embedUrl"] = e.embed_url;
  return j;
}

}  // namespace orvane
