#pragma once
// The legacy form of a deployment: one full service package (the release
// server's legacy package, or the development package named by
// ORVANE_DEV_DEV_RELEASE_PACKAGE) uploaded to R'/uploads, extracted into
// R'/releases/current with its top level stripped, and installed by its
// install script. ensure_remote_server (ensure_remote_server.h) takes this
// road when the release server offers no split manifests for the machine, or
// when a development package is in use.
//
// Remote layout (R' is the install root trimmed, trailing "/" removed):
//   R'/uploads/<file>           the uploaded package, kept for later runs
//   R'/uploads/<file>.sha256    its SHA-256 (64 hex digits, no line end)
//   R'/releases/current         the extracted package, recreated every run
//
// Blocking, on the deploying thread with its session; no locks.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/desktop_error.h"
#include "core/host.h"
#include "core/remote_config.h"
#include "launch/deploy_steps.h"
#include "launch/release_manifest.h"
#include "ssh/blocking_session.h"

namespace orvane::launch {

// What the version reuse check compares the remote package with.
struct LegacyPackageChoice {
  // The legacy manifest; absent only when a development package is in use
  // and the manifest could not be had.
  std::optional<ServerReleaseManifest> manifest;
  // The package's remote file name and SHA-256, when known.
  std::optional<std::string> file;
  std::optional<std::string> sha256;
};

// Without a development package: the legacy manifest (its error ends the
// call), the file "orvane-dev-server-<version>.tar.gz" and the manifest's
// sha256. With one: the manifest when it can be had, the development
// package's file name and SHA-256 (falling back on the manifest's).
std::expected<LegacyPackageChoice, DesktopError> choose_legacy_package(Host& host, const TransferLimits& limits = {});

// The version reuse decision. Returns the reuse text ("remote service
// already running: <version>\n") when the installed service stays in place:
// not forced, installed, and its package checksum file, login hash, version
// and runtime marker all match and it answers its health check. Otherwise
// emits why and returns nothing: deploy. Any remote read error ends the call.
std::expected<std::optional<std::string>, DesktopError> legacy_reuse_decision(ssh::BlockingSshSession& session,
                                                                              const RemoteConfig& cfg, Host& host,
                                                                              bool force,
                                                                              const LegacyPackageChoice& choice);

// Downloads (or takes from the cache) the full package, uploads it unless
// the remote checksum file matches, extracts it into releases/current and
// runs its install script. Returns the deployment log: the outputs of the
// remote commands in the order they ran. Fails with the first error, the
// install script's with "remote install failed with status <n>:\n<output>".
std::expected<std::string, DesktopError> legacy_deploy(ssh::BlockingSshSession& session, const RemoteConfig& cfg,
                                                       Host& host, std::string_view desktop_token,
                                                       const DeployLimits& limits = {});

// The legacy road as ensure_remote_server takes it: choose, decide, deploy.
std::expected<std::string, DesktopError> ensure_legacy_release(ssh::BlockingSshSession& session,
                                                               const RemoteConfig& cfg, Host& host, bool force,
                                                               std::string_view desktop_token,
                                                               const DeployLimits& limits = {});

}  // namespace orvane::launch
