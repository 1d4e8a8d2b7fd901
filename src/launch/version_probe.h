#pragma once
// probe_remote_server_version: health, installed version and latest available
// version of the service for one machine profile, without changing anything
// on the machine and without a desktop.log line or event of its own.
#include <expected>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

#include "core/desktop_error.h"
#include "core/remote_config.h"
#include "ssh/blocking_session.h"
#include "util/json.h"

namespace orvane::launch {

struct ServerVersionInfo {
  bool healthy = false;
  std::optional<std::string> installed_version;
  std::optional<std::string> latest_version;

  bool operator==(const ServerVersionInfo&) const = default;
};

// {"healthy":…,"installed_version":…,"latest_version":…} in this order, null
// for an absent version.
Json server_version_info_to_json(const ServerVersionInfo& info);

// The latest version the release server offers, or nothing when no manifest
// could be had. Called on the probing thread after the remote reads.
using LatestVersionSource = std::function<std::optional<std::string>()>;

// The probe's blocking body: opens a session for `cfg` (its error ends the
// probe), expands installRoot against the remote home (likewise), then reads
// the installed version (an error gives null), runs the health check (an
// error gives false) and asks `latest`. Blocks for the SSH time-outs of
// `timings` at most per step, plus whatever `latest` takes. Once `stop` is
// requested (program shutdown), the session is shut down, whatever step it
// is in, and the probe fails at once with kShuttingDownText: the remote
// reads it cut short tell nothing, and `latest` is not asked.
std::expected<ServerVersionInfo, DesktopError> probe_remote_server_version(const RemoteConfig& cfg,
                                                                           const LatestVersionSource& latest,
                                                                           const ssh::SessionTimings& timings = {},
                                                                           std::stop_token stop = {});

}  // namespace orvane::launch
