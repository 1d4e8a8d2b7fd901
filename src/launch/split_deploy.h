#pragma once
// The split form of a deployment: an app package (one for all platforms) and
// a runtime package (one per platform id), each installed into a folder named
// after its checksum, so that a new app release leaves the runtime where it
// is and a runtime update does not touch the app. ensure_remote_server
// (ensure_remote_server.h) takes this road when the release server offers
// both manifests for the remote platform.
//
// Remote layout (R' is the install root trimmed, trailing "/" removed):
//   R'/releases/app-<first 12 of app sha>   the app package, top level stripped;
//                                           complete once orvane_dev/scripts/
//                                           install_remote.sh is there
//   R'/runtime/<runtime sha>                the runtime package, whole; complete
//                                           once runtime_assets/manifest.json is
//   R'/run/app.sha256, runtime.sha256       what the install script installed
//   R'/uploads/<file>, <file>.sha256        uploaded packages and their checksums
// Folders of earlier packages stay.
//
// Each package is judged on its own: one whose folder is complete and whose
// run/ record matches is neither downloaded, nor uploaded, nor extracted; one
// that must be extracted again is still not uploaded when the remote
// checksum file matches. The install script runs whenever the service is not
// reused.
//
// Blocking, on the deploying thread with its session; no locks.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/desktop_error.h"
#include "core/host.h"
#include "core/remote_config.h"
#include "launch/deploy_steps.h"
#include "launch/release_manifest.h"
#include "ssh/blocking_session.h"

namespace orvane::launch {

// The two manifests ensure_remote_server read for one remote platform.
struct SplitRelease {
  ServerReleaseManifest app;
  ServerReleaseManifest runtime;
  std::string platform;  // "linux-x64", "linux-arm64", "darwin-x64" or "darwin-arm64"
};

// Reuses the running service ("remote split service already running:
// <app version>\n") when not forced and both packages, the login hash, the
// runtime marker and the health check all match; otherwise downloads,
// uploads and extracts what is not installed and runs the install script in
// its split form. Returns the deployment log (the outputs of the remote
// commands in the order they ran). Both checksums must be 64 lower-case hex
// digits (texts::kBadSha256, before any remote command): they name remote
// folders that are removed and recreated. A failing install script gives
// "remote split install failed with status <n>:\n<output>". A failure here is
// final; there is no fallback to the legacy form.
std::expected<std::string, DesktopError> split_deploy(ssh::BlockingSshSession& session, const RemoteConfig& cfg,
                                                      Host& host, bool force, std::string_view desktop_token,
                                                      const SplitRelease& release, const DeployLimits& limits = {});

// Uploads one package unless the remote checksum file already holds
// `expected_sha256`, then records that checksum beside it. `label` leads the
// texts ("app 包 <file>"). Returns the output of the checksum write, or the
// empty text when the upload was skipped.
std::expected<std::string, DesktopError> upload_package_with_hash(
    ssh::BlockingSshSession& session, Host& host, const std::filesystem::path& local, const std::string& remote,
    const std::string& checksum_file, std::string_view expected_sha256, std::string_view label);

}  // namespace orvane::launch
