#pragma once
// ensure_remote_server: the deployment decision of a launch. The single entry
// that connect_and_launch and upgrade_remote_server call, on their blocking
// worker, with the session they opened.
//
// Contract. Given an open session to the user's machine, the connection
// record with its install root already resolved ("~" expanded), the desktop
// token and the launch mode's two flags (launch_mode.h), it returns once the
// service runs on that machine from the install root, listening on
// 127.0.0.1:cfg.remotePort, configured with the desktop token, the desktop
// runtime marker and the profile's web login when it has one. The result is
// the deployment log (the LaunchResult's `log`): a one-line reuse note ending
// in "\n", or the outputs of the deployment's remote commands.
//
// The road:
//   1. A blank install root fails at once ("install root is required").
//   2. quick (and not force): a healthy service whose login hash and runtime
//      marker match is reused without asking the release server.
//   3. With a development package (ORVANE_DEV_DEV_RELEASE_PACKAGE) the legacy
//      form is used straight away (legacy_deploy.h).
//   4. Otherwise the remote platform is probed (remote_platform.h) and the
//      app and runtime manifests are read; when both are had, the split form
//      (split_deploy.h) decides and its result is final.
//   5. Else the legacy form: reuse when version, package, login, marker and
//      health all match (not with force), or deploy the full package.
// Every step is reported as a "desktop-log" progress line; a few lines go to
// desktop.log. No password, token or login hash reaches either, or an error
// text: the install script's secrets travel on its standard input.
//
// Threading: blocking, on the caller's thread; the session is used by this
// call alone until it returns. No locks: two deployments to one machine are
// not serialised against each other.
//
// Bounds: every remote step ends within the session's time-outs when the
// connection dies (keepalives); release server requests within
// `limits.transfer`; the install script may run as long as the server
// answers, and a service that keeps the script's output open delays the end
// by at most `limits.install.held_output_grace`.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/desktop_error.h"
#include "core/host.h"
#include "core/remote_config.h"
#include "launch/deploy_steps.h"
#include "launch/launch_mode.h"
#include "ssh/blocking_session.h"

namespace orvane::launch {

std::expected<std::string, DesktopError> ensure_remote_server(ssh::BlockingSshSession& session, const RemoteConfig& cfg,
                                                              Host& host, bool force, std::string_view desktop_token,
                                                              bool quick, const DeployLimits& limits = {});

// The same, with the flags of `mode`.
inline std::expected<std::string, DesktopError> ensure_remote_server(ssh::BlockingSshSession& session,
                                                                     const RemoteConfig& cfg, Host& host,
                                                                     LaunchMode mode, std::string_view desktop_token,
                                                                     const DeployLimits& limits = {}) {
  return ensure_remote_server(session, cfg, host, launch_mode_force(mode), desktop_token, launch_mode_quick(mode),
                              limits);
}

// The quick reuse check: the service answers its health check (an error
// counts as not healthy) and its login hash and runtime marker match (a read
// error ends the call). Reused: emits "远端服务已运行（v<version>），跳过版本检查"
// and returns "quick connect: service running at v<version>\n" (version
// "unknown" when it cannot be read). Not reused: emits the fallback line and
// returns nothing.
std::expected<std::optional<std::string>, DesktopError> quick_reuse_check(ssh::BlockingSshSession& session,
                                                                          const RemoteConfig& cfg, Host& host);

}  // namespace orvane::launch
