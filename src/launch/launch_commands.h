#pragma once
// connect_and_launch and upgrade_remote_server: the main road from a machine
// profile to the service's page. Each runs the connect flow
// (connect_flow.h) on the blocking pool and waits for it, then replaces the
// tunnel of cfg.localPort (tunnel.h) with one to the service it reached, and
// answers the LaunchResult. connect_and_launch, given `profiles`, then
// starts the SSH host list sync into that service as a thread of the state's
// registry and answers without waiting for it; program shutdown stops it.
//
// A failure of the flow leaves the tunnels map as it was. A tunnel that
// cannot take its local port (another program owns it) fails the launch with
// the tunnel's error: the answer never points the window, and with it the
// desktop token, at somebody else's listener.
#include "core/command.h"

namespace orvane::launch {

// Adds connect_and_launch (arguments cfg, forceRedeploy optional boolean,
// profiles optional list of DesktopSshProfile) and upgrade_remote_server
// (cfg, forceRedeploy optional boolean), both asynchronous.
void register_launch_commands(CommandTable& table);

}  // namespace orvane::launch
