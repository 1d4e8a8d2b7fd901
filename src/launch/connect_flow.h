#pragma once
// connect_flow: the blocking half of connect_and_launch and
// upgrade_remote_server. It opens one SSH session to the user's machine,
// resolves the install root there, makes sure the service runs
// (ensure_remote_server with the mode's flags) and answers with the
// LaunchResult and the resolved connection record, which the command then
// hands to the tunnel.
//
// Threading: blocking, on the caller's thread (a worker of the blocking
// pool) from start to end; the session it opens is its own and is closed
// before it returns. It touches no shared state: the tunnels map is the
// command's business.
//
// Reporting: progress lines and desktop.log lines as the connect road gives
// them (connect_texts.h), around those of ensure_remote_server. URLs in them
// are `url`, never `embedUrl`; no password or token reaches a line or an
// error text. The flow never says the connection is ready: only the command
// can, once the tunnel's listener holds the local port
// (report_connect_ready).
#include <expected>
#include <stop_token>

#include "core/desktop_error.h"
#include "core/host.h"
#include "core/remote_config.h"
#include "launch/launch_mode.h"
#include "launch/launch_result.h"
#include "launch/progress.h"

namespace orvane::launch {

struct ConnectFlowOutcome {
  LaunchResult result;
  // The caller's record with installRoot replaced by the resolved install
  // root ("~" expanded on the machine); every other field unchanged.
  RemoteConfig resolved;
  // When the flow began, for the ready line's elapsed time.
  ProgressClock::time_point started;
};

// The flow. A failing step ends it with that step's error, passed on
// unchanged: no step writes a secret into its text, and the install run's
// failure, which quotes the script's output, shows the desktop token's URLs
// redacted.
// Once `stop` is requested (program shutdown), the session is shut down and
// the step under way fails at once, an upload or an install run included.
std::expected<ConnectFlowOutcome, DesktopError> connect_flow(Host& host, const RemoteConfig& cfg, LaunchMode mode,
                                                             std::stop_token stop = {});

// The ready lines of a flow whose tunnel listens: "connect flow ready" with
// the time since the flow began (desktop.log), then "已连接：<url>" (emitted;
// the front end marks the tunnel step done by it).
void report_connect_ready(Host& host, const ConnectFlowOutcome& flow);

}  // namespace orvane::launch
