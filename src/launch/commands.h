#pragma once
// The commands of service deployment and launch.
#include "core/command.h"

namespace orvane::launch {

// Adds every command of deployment and launch: probe_remote_server_version,
// connect_and_launch, upgrade_remote_server, connect_local_service, the
// tunnel commands, open_service_proxy, the remote window and navigation
// commands and desktop_download_url.
void register_commands(CommandTable& table);

}  // namespace orvane::launch
