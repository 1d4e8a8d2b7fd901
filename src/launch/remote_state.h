#pragma once
// What the desktop reads about a service installed on a remote machine: its
// health, its installed version and the one-line state files its install
// script writes under the install root (run/auth.sha256,
// run/desktop-runtime.marker, run/app.sha256, run/runtime.sha256 and the
// checksum files of uploaded packages). Nothing here writes to the remote
// machine, to desktop.log or to the front end.
//
// Every function runs one remote command on the caller's session, on the
// caller's thread. A missing, unreadable or blank file is "nothing"; only a
// failure of the SSH channel is an error, and it is run_remote_command's
// error unchanged.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/desktop_error.h"
#include "core/remote_config.h"
#include "ssh/blocking_session.h"

namespace orvane::launch {

using RemoteText = std::expected<std::optional<std::string>, DesktopError>;

// The install root as the state paths are built from it: trimmed, every
// trailing "/" removed ("/" gives the empty text, so paths begin "/run/").
std::string install_root_base(std::string_view install_root);

// The login hash of the profile's web login: SHA-256 (lower-case hex) of the
// trimmed authUsername, one 0x00 byte and authPassword unchanged. Nothing
// when the trimmed name is empty or the password is absent or empty.
std::optional<std::string> compute_auth_hash(const RemoteConfig& cfg);

// True when GET /health on 127.0.0.1:cfg.remote_port, asked by python3 on the
// remote machine (3-second time-out), answers exactly 200. A missing python3,
// a refused or silent port and any other status give false.
std::expected<bool, DesktopError> remote_health_check(ssh::BlockingSshSession& session, const RemoteConfig& cfg);

// The trimmed content of R/app/current/orvane_dev/VERSION, else of
// R/releases/current/orvane_dev/VERSION (cfg.install_root already expanded).
// The first file that can be read wins, even when it is blank.
RemoteText read_remote_version(ssh::BlockingSshSession& session, const RemoteConfig& cfg);

// The trimmed content of R/run/<name>.
RemoteText read_remote_run_file(ssh::BlockingSshSession& session, std::string_view install_root,
                                std::string_view name);
RemoteText read_remote_auth_hash(ssh::BlockingSshSession& session, std::string_view install_root);
RemoteText read_remote_runtime_marker(ssh::BlockingSshSession& session, std::string_view install_root);
// The trimmed content of R/uploads/<package file>.sha256.
RemoteText read_remote_package_sha(ssh::BlockingSshSession& session, std::string_view install_root,
                                   std::string_view package_file);

// The command text of the health check for `port` (exposed for tests).
std::string health_check_command(uint16_t port);
// The health check's verdict on the command's output: its first line, trimmed,
// read as an unsigned 16-bit number ("+" allowed), is 200.
bool health_output_is_ok(std::string_view output);

}  // namespace orvane::launch
