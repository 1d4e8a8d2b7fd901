/*
 * Decides how the server gets onto the remote host and hands the work to one of two deployers.
 * With quick set and force not, ensure_remote_server first tries to keep what is already running;
 * otherwise it detects the remote platform, fetches both split manifests and calls split_deploy.
 * Failing to get the manifests, or having a dev release path set, leads to ensure_legacy_release
 * instead. The returned string is the reuse text or the chosen deployer's own result.
 */
#include "launch/ensure_remote_server.h"

#include <fmt/format.h>

#include <optional>

#include "core/desktop_log.h"
#include "launch/legacy_deploy.h"
#include "launch/manifest_fetch.h"
#include "launch/package_cache.h"
#include "launch/progress.h"
#include "launch/release_http.h"
#include "launch/remote_platform.h"
#include "launch/remote_state.h"
#include "launch/split_deploy.h"
#include "launch/texts.h"
#include "ssh/text_util.h"

namespace orvane::launch {
namespace {

// Both manifests of the split form for `platform`, or the reason there are
// none (the app manifest's failure ends the attempt before the runtime
// manifest is asked for).
std::expected<SplitRelease, DesktopError> read_split_release(Host& host, const std::string& platform,
                                                             const TransferLimits& limits) {
  if (dev_release_fallback_path()) return std::unexpected(DesktopError::message(texts::kDevPackageActive));
  auto app = fetch_split_manifest(host, PackageKind::kApp, app_manifest_url(), std::nullopt, limits);
  if (!app) return std::unexpected(app.error());
  auto url = runtime_manifest_url(platform);
  if (!url) return std::unexpected(url.error());
  auto runtime = fetch_split_manifest(host, PackageKind::kRuntime, *url, platform, limits);
  if (!runtime) return std::unexpected(runtime.error());
  return SplitRelease{std::move(*app), std::move(*runtime), platform};
}

}  // namespace

std::expected<std::optional<std::string>, DesktopError> quick_reuse_check(ssh::BlockingSshSession& session,
                                                                          const RemoteConfig& cfg, Host& host) {
  // All three are asked before deciding.
  const bool healthy = remote_health_check(session, cfg).value_or(false);
  auto remote_hash = read_remote_auth_hash(session, cfg.install_root);
  if (!remote_hash) return std::unexpected(remote_hash.error());
  const bool login = *remote_hash == compute_auth_hash(cfg);
  auto marker = read_remote_runtime_marker(session, cfg.install_root);
  if (!marker) return std::unexpected(marker.error());
  const bool marker_ok = *marker == std::optional<std::string>(texts::kDesktopRuntimeMarker);

  if (!(healthy && login && marker_ok)) {
    emit_progress(host, texts::kQuickCheckFailed);
    // Success holding an empty optional means go on and deploy; the error side is kept for remote
    // reads that failed.
    return std::optional<std::string>();
  }
  // Reuse is already decided here, so an unreadable or absent version only changes the text to
  // kVersionUnknown.
  auto installed = read_remote_version(session, cfg);
  const std::string version = installed && *installed ? **installed : std::string(texts::kVersionUnknown);
  emit_progress(host, texts::fill(texts::kQuickReuse, version));
  return texts::fill(texts::kQuickReuseLog, version);
}

std::expected<std::string, DesktopError> ensure_remote_server(ssh::BlockingSshSession& session, const RemoteConfig& cfg,
                                                              Host& host, bool force, std::string_view desktop_token,
                                                              bool quick, const DeployLimits& limits) {
  if (ssh::trim_unicode(cfg.install_root).empty()) {
    return std::unexpected(DesktopError::message(texts::kInstallRootRequired));
  }
  if (quick && !force) {
    auto reused = quick_reuse_check(session, cfg, host);
    if (!reused) return std::unexpected(reused.error());
    if (*reused) return std::move(**reused);
  }

  if (!dev_release_fallback_path()) {
    auto platform = remote_runtime_platform(session, host);
    // An undetected platform ends the call; the legacy path is not tried, unlike after a manifest
    // failure below.
    if (!platform) return std::unexpected(platform.error());

    const auto start = ProgressClock::now();
    auto release = read_split_release(host, *platform, limits.transfer);
    if (release) {
      log_step_elapsed(host, texts::kSplitManifestStep, start);
      emit_progress(host, texts::kUsingSplit);
      // Once both manifests are in hand the choice is final: an error from split_deploy goes to
      // the caller and does not fall back to the legacy release.
      return split_deploy(session, cfg, host, force, desktop_token, *release, limits);
    }
    const std::string& why = display_desktop_error(release.error());
    desktop_log(texts::fill(texts::kLogSplitManifestFailed, millis_since(start), why));
    emit_progress(host, texts::fill(texts::kSplitFallback, why));
  }
  return ensure_legacy_release(session, cfg, host, force, desktop_token, limits);
}

}  // namespace orvane::launch
