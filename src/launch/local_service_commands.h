#pragma once
// connect_local_service: installs and starts the service on this machine
// (local_service.h), answers with its addresses, and first, when the caller
// passed SSH machine profiles, synchronises them into the started service.
//
// The profile sync is a seam: the command calls whatever LocalProfileSync it
// was registered with, inside the command (the answer waits for it), on the
// command's blocking worker. Registered without one, the command
// synchronises nothing.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/command.h"
#include "core/desktop_error.h"
#include "core/host.h"
#include "launch/launch_result.h"
#include "launch/local_service.h"
#include "launch/release_http.h"
#include "util/json.h"

namespace orvane::launch {

// What one profile sync did: machine entries created or updated, and the
// outcomes of the service's reachability checks.
struct LocalProfileSyncSummary {
  uint64_t synced = 0;
  uint64_t reachable = 0;
  uint64_t unreachable = 0;
};

// The seam to the SSH profile sync. Both parts may be left unset: then any
// list is taken and nothing is synchronised.
struct LocalProfileSync {
  // Reads the `profiles` argument (a JSON array, as the caller sent it)
  // before the body runs; an error text rejects the call the way a malformed
  // argument is rejected. Called on the command's task thread.
  std::function<std::expected<void, std::string>(const Json& profiles)> check;
  // Pushes `profiles` to the service at `base_url` (the launch url,
  // "http://127.0.0.1:<port>/"), authenticated by the desktop token.
  // Blocking, bounded by its own time-outs, on the command's blocking worker.
  // Its error's display text is shown behind "同步 SSH 机器失败：".
  std::function<std::expected<LocalProfileSyncSummary, DesktopError>(
      std::string_view base_url, std::string_view desktop_token, const Json& profiles)>
      push;
};

// Body of connect_local_service (blocking): ensures the desktop token,
// installs and starts the service (local_install), then, when `profiles` is
// given and `sync.push` is set, synchronises them; a sync failure is reported as a
// progress line and in desktop.log and never fails the command. Emits
// "本机服务已连接：<url>" at the end. The result's url and embedUrl point at
// 127.0.0.1:localPort; localPort and remotePort both hold cfg.localPort.
std::expected<LaunchResult, DesktopError> connect_local_service(Host& host, const LocalConfig& cfg, bool force,
                                                                const std::optional<Json>& profiles,
                                                                const LocalProfileSync& sync,
                                                                const TransferLimits& limits = {});

// Adds connect_local_service (asynchronous; its body runs on the blocking
// pool): arguments cfg (LocalConfig), forceRedeploy (optional boolean),
// profiles (optional list).
void register_local_service_commands(CommandTable& table, LocalProfileSync sync = {});

}  // namespace orvane::launch
