#include "launch/launch_commands.h"

#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/blocking.h"
#include "core/desktop_log.h"
#include "launch/connect_flow.h"
#include "launch/connect_texts.h"
#include "launch/launch_result.h"
#include "launch/texts.h"
#include "launch/tunnel.h"
#include "sync/ssh_host_records.h"
#include "sync/ssh_host_sync.h"
#include "util/try.h"

namespace orvane::launch {
namespace {

namespace ct = connect_texts;

// The flow on the blocking pool, then the tunnel of its local port. Nothing
// touches the tunnels map unless the flow succeeded, and the launch is
// announced ready only once the tunnel's listener holds the port: a port
// another program listens on fails the launch without a word of success.
std::expected<LaunchResult, DesktopError> launch(CommandContext& c, const RemoteConfig& cfg, LaunchMode mode,
                                                 const char* task_failed) {
  // Refused before anything is deployed: a tunnel on port 0 would listen on a
  // port nobody is told of, under the address "http://127.0.0.1:0/".
  if (cfg.local_port == 0) return std::unexpected(DesktopError::message(texts::kLocalPortRequired));
  if (cfg.remote_port == 0) return std::unexpected(DesktopError::message(texts::kRemotePortRequired));
  Host& host = c.host;
  ORV_TRY(flow, run_blocking(c.state.workers.blocking, task_failed, [&] { return connect_flow(host, cfg, mode, c.stop); }));
  if (auto tunnel = ensure_tunnel(c.state, flow.resolved, flow.result.url, flow.result.embed_url); !tunnel) {
    return std::unexpected(std::move(tunnel).error());
  }
  report_connect_ready(host, flow);
  return std::move(flow.result);
}

}  // namespace

void register_launch_commands(CommandTable& table) {
  table.add("connect_and_launch", CommandKind::Async, [](CommandContext& c) -> Reply {
    ORV_TRY(cfg, c.args.required<RemoteConfig>("cfg"));
    ORV_TRY(force, c.args.optional<bool>("forceRedeploy"));
    ORV_TRY(profiles, c.args.optional<std::vector<sync::DesktopSshProfile>>("profiles"));
    const LaunchMode mode = force.value_or(false) ? LaunchMode::ForceRedeploy : LaunchMode::Quick;
    desktop_log(fmt::format(ct::kLogConnectCommand, cfg.host, cfg.remote_port, cfg.local_port, launch_mode_name(mode)));

    auto result = launch(c, cfg, mode, ct::kConnectTaskFailed);
    // An empty list starts the sync too: it finds nothing to do and says nothing.
    if (result && profiles) {
      sync::launch_ssh_profile_sync_task(c.host, c.state.workers.threads, result->url, std::move(*profiles));
    }
    return to_reply(std::move(result), launch_result_json);
  });

  table.add("upgrade_remote_server", CommandKind::Async, [](CommandContext& c) -> Reply {
    ORV_TRY(cfg, c.args.required<RemoteConfig>("cfg"));
    ORV_TRY(force, c.args.optional<bool>("forceRedeploy"));
    const LaunchMode mode = force.value_or(false) ? LaunchMode::ForceRedeploy : LaunchMode::UpgradeIfNeeded;
    desktop_log(fmt::format(ct::kLogUpgradeCommand, cfg.host, launch_mode_name(mode)));
    return to_reply(launch(c, cfg, mode, ct::kUpgradeTaskFailed), launch_result_json);
  });
}

}  // namespace orvane::launch
