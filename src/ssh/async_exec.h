#pragma once
// One remote command over the asynchronous SSH stack, start to finish.
#include <expected>
#include <string_view>

#include "core/desktop_error.h"
#include "core/remote_config.h"
#include "ssh/async_session.h"
#include "ssh/remote_command.h"

namespace orvane::ssh {

// Runs `command` on an exec channel of `conn` and collects its output until
// the server closes the channel: `output` is standard output, followed by
// "\n" and standard error when standard error is not blank after trimming
// (bytes that are not UTF-8 become U+FFFD); `exit_status` is the status the
// server reported, 0 when it reported none. Errors: those of the channel
// (DesktopError::async_ssh), and the connection's end reason when it ended
// before the channel closed. Blocks the calling thread.
std::expected<RemoteCommandOutput, DesktopError> async_exec_command(const AsyncSshHandle& conn,
                                                                    std::string_view command);

// connect_ssh, then async_exec_command on the new connection, then the
// connection is dropped.
std::expected<RemoteCommandOutput, DesktopError> async_run_command(const RemoteConfig& cfg, std::string_view command);

}  // namespace orvane::ssh
