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

struct TunnelEntry {
  std::string url;
  std::string embed_url;
  std::string install_root;
  std::optional<RemoteConfig> cfg;  // absent for the service proxy
  uint16_t remote_port = 0;
  // Shared with the listener and pump threads; setting it ends them.
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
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
