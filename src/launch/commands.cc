#include "launch/commands.h"

#include "core/blocking.h"
#include "launch/manifest_fetch.h"
#include "launch/downloads.h"
#include "launch/launch_commands.h"
#include "launch/local_service_commands.h"
#include "launch/profile_sync.h"
#include "launch/remote_window_commands.h"
#include "launch/service_proxy.h"
#include "launch/texts.h"
#include "launch/tunnel.h"
#include "launch/version_probe.h"
#include "util/try.h"

namespace orvane::launch {
namespace {

// The legacy package manifest's version, the "latest" the probe reports;
// nothing when the release server and its cache fallback have none.
std::optional<std::string> latest_release_version(Host& host) {
  auto manifest = server_release_manifest(host);
  if (!manifest) return std::nullopt;
  return std::move(manifest->version);
}

}  // namespace

void register_commands(CommandTable& table) {
  table.add("probe_remote_server_version", CommandKind::Async, [](CommandContext& c) -> Reply {
    ORV_TRY(cfg, c.args.required<RemoteConfig>("cfg"));
    // The health check would ask port 0, which no service listens on.
    if (cfg.remote_port == 0) return std::unexpected(std::string(texts::kRemotePortRequired));
    Host& host = c.host;
    auto info = run_blocking(c.state.workers.blocking, texts::kProbeTaskFailed, [&] {
      return probe_remote_server_version(cfg, [&host] { return latest_release_version(host); }, {}, c.stop);
    });
    return to_reply(std::move(info), server_version_info_to_json);
  });

  // Tunnels. ensure_tunnel answers null and does nothing else (launches
  // start their tunnels themselves); no window is granted it.
  table.add("disconnect_tunnel", CommandKind::Sync, [](CommandContext& c) -> Reply {
    ORV_TRY(local_port, c.args.required<uint16_t>("localPort"));
    return to_reply(disconnect_tunnel(c.state, local_port));
  });
  table.add("cached_connection_status", CommandKind::Sync, [](CommandContext& c) -> Reply {
    ORV_TRY(local_port, c.args.required<uint16_t>("localPort"));
    return to_reply(cached_connection_status(c.state, local_port), [](Json status) { return status; });
  });
  table.add("ensure_tunnel", CommandKind::Async, [](CommandContext& c) -> Reply {
    ORV_TRY(cfg, c.args.required<RemoteConfig>("cfg"));
    (void)cfg;
    return Json(nullptr);
  });

  // Remote windows and navigation.
  register_remote_window_commands(table);

  // Service proxy.
  register_service_proxy_commands(table);

  // Downloads.
  register_download_commands(table);

  // The local service.
  register_local_service_commands(table, local_service_profile_sync());

  // connect_and_launch and upgrade_remote_server.
  register_launch_commands(table);
}

}  // namespace orvane::launch
