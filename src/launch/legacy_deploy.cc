/*
 * Puts one full service package on a remote machine, or finds that the running service can stay.
 * Control goes from choosing to deciding to deploying: the first step works out which file name,
 * checksum and version to expect, the second compares them with what the remote holds, and the
 * third uploads, unpacks and installs. The remote steps share one blocking session and run one
 * after another, and a failed one ends the deployment, so later steps can rely on earlier ones.
 * The checksum file beside the uploaded package links two runs: a deployment leaves it there and
 * the next decision compares against it.
 */
#include "launch/legacy_deploy.h"

#include <fmt/format.h>

#include <filesystem>

#include "launch/install_command.h"
#include "launch/manifest_fetch.h"
#include "launch/package_cache.h"
#include "launch/package_download.h"
#include "launch/package_upload.h"
#include "launch/progress.h"
#include "launch/remote_state.h"
#include "launch/texts.h"
#include "ssh/remote_command.h"

namespace orvane::launch {
namespace {

// The texts arrive as plain pointers, which fmt cannot check at compile time, hence fmt::runtime.
// A text whose placeholders ask for more arguments than are passed throws when it is formatted.
DesktopError message(const char* format, const auto&... args) {
  return DesktopError::message(fmt::format(fmt::runtime(format), args...));
}

// "orvane-dev-server-<version>.tar.gz"; the version becomes part of a remote
// path, so it must not be able to leave its place in one.
std::expected<std::string, DesktopError> legacy_package_file(std::string_view version) {
  if (!is_safe_name_part(version)) return std::unexpected(message(texts::kUnsafeVersion, version));
  return fmt::format(fmt::runtime(texts::kLegacyPackageName), version);
}

}  // namespace

std::expected<LegacyPackageChoice, DesktopError> choose_legacy_package(Host& host, const TransferLimits& limits) {
  LegacyPackageChoice choice;
  const auto dev = dev_release_fallback_path();
  if (!dev) {
    auto manifest = server_release_manifest(host, limits);
    if (!manifest) return std::unexpected(manifest.error());
    auto file = legacy_package_file(manifest->version);
    if (!file) return std::unexpected(file.error());
    choice.file = std::move(*file);
    // Copied rather than moved, because the whole manifest is handed over on the next line and
    // must still be complete.
    choice.sha256 = manifest->sha256;
    choice.manifest = std::move(*manifest);
    return choice;
  }

  // A failed fetch is no error here: the manifest stays empty, and legacy_reuse_decision then
  // leaves the version out of its comparison.
  if (auto manifest = server_release_manifest(host, limits)) choice.manifest = std::move(*manifest);
  if (auto name = release_path_str(*dev)) {
    choice.file = std::move(*name);
  } else if (choice.manifest) {
    // A version that legacy_package_file refuses leaves the name empty. Without a name the reuse
    // decision cannot find the package current, so it deploys.
    if (auto file = legacy_package_file(choice.manifest->version)) choice.file = std::move(*file);
  }
  if (auto sha = sha256_file(*dev)) {
    choice.sha256 = std::move(*sha);
  } else if (choice.manifest) {
    choice.sha256 = choice.manifest->sha256;
  }
  return choice;
}

std::expected<std::optional<std::string>, DesktopError> legacy_reuse_decision(ssh::BlockingSshSession& session,
                                                                              const RemoteConfig& cfg, Host& host,
                                                                              bool force,
                                                                              const LegacyPackageChoice& choice) {
  // The empty optional stands for "deploy" in the returns below.
  const std::optional<std::string> deploy;
  if (force) {
    emit_progress(host, texts::kForceLegacy);
    return deploy;
  }
  // Two layers: the expected fails when the remote could not be read, while an empty optional
  // inside it means that nothing is installed.
  auto installed = read_remote_version(session, cfg);
  if (!installed) return std::unexpected(installed.error());
  if (!*installed) {
    emit_progress(host, texts::kNotInstalled);
    return deploy;
  }
  const std::string& version = **installed;

  // Stays false when the name or the checksum is unknown, so missing knowledge leads to a
  // deployment and not to reuse.
  bool package_current = false;
  if (choice.file && choice.sha256) {
    auto remote_sha = read_remote_package_sha(session, cfg.install_root, *choice.file);
    if (!remote_sha) return std::unexpected(remote_sha.error());
    // choice.sha256 holds a value at this point, so two absent checksums cannot pass as a match.
    package_current = *remote_sha == choice.sha256;
  }
  auto remote_hash = read_remote_auth_hash(session, cfg.install_root);
  if (!remote_hash) return std::unexpected(remote_hash.error());
  const bool login_current = *remote_hash == compute_auth_hash(cfg);
  // Without a manifest there is no version to compare with, and the other three checks decide.
  const bool version_current = !choice.manifest || choice.manifest->version == version;
  auto marker = read_remote_runtime_marker(session, cfg.install_root);
  if (!marker) return std::unexpected(marker.error());
  // The constant is wrapped in an optional so that an absent marker compares as unequal.
  const bool marker_current = *marker == std::optional<std::string>(texts::kDesktopRuntimeMarker);

  if (package_current && login_current && version_current && marker_current) {
    // Asked only after the four comparisons agree. A matching service that does not answer falls
    // through and is deployed again.
    auto healthy = remote_health_check(session, cfg);
    if (!healthy) return std::unexpected(healthy.error());
    if (*healthy) {
      emit_progress(host, fmt::format(fmt::runtime(texts::kLegacyReuse), version));
      return fmt::format(fmt::runtime(texts::kLegacyReuseLog), version);
    }
  }
  if (!login_current) emit_progress(host, texts::kLoginChanged);
  if (!marker_current) emit_progress(host, texts::kMarkerChanged);
  emit_progress(host, fmt::format(fmt::runtime(texts::kVersionNeedsUpdate), version));
  return deploy;
}

std::expected<std::string, DesktopError> legacy_deploy(ssh::BlockingSshSession& session, const RemoteConfig& cfg,
                                                       Host& host, std::string_view desktop_token,
                                                       const DeployLimits& limits) {
  std::string log;
  auto local = download_server_release(host, limits.transfer);
  if (!local) return std::unexpected(local.error());
  std::error_code ec;
  const auto status = std::filesystem::status(*local, ec);
  if (ec || !std::filesystem::exists(status))
    return std::unexpected(message(texts::kReleasePackageNotFound, local->string()));
  // The remote name is taken from the local file. The reuse decision looks under choice.file, so
  // both names must agree for a later run to find this package.
  auto file = release_path_str(*local);
  if (!file) return std::unexpected(file.error());
  // Computed from the file about to be sent, not taken from a manifest, so the remote checksum
  // describes these exact bytes.
  auto checksum = sha256_file(*local);
  if (!checksum) return std::unexpected(checksum.error());

  const LegacyLayout layout = legacy_layout(cfg.install_root);
  const std::string remote = layout.uploads + "/" + *file;
  // With uploads at /srv/x/uploads and the file pkg.tar.gz this is
  // /srv/x/uploads/pkg.tar.gz.sha256.
  const std::string checksum_file = remote + ".sha256";

  if (auto r = prepare_remote_uploads(session, host, layout.uploads, log); !r) return std::unexpected(r.error());

  auto matches = remote_checksum_matches(session, checksum_file, *checksum);
  if (!matches) return std::unexpected(matches.error());
  if (*matches) {
    emit_progress(host, texts::kLegacyUploadSkipped);
  } else {
    emit_progress(host, fmt::format(fmt::runtime(texts::kLegacyUploading), *file));
    auto written = upload_with_checksum(session, host, *local, remote, checksum_file, *checksum);
    if (!written) return std::unexpected(written.error());
    log += *written;
  }

  emit_progress(host, texts::kPreparingExtract);
  const std::string releases = ssh::shell_quote(layout.releases);
  const std::string current = ssh::shell_quote(layout.current);
  // The folder is emptied first because tar replaces only the files it holds, and leftovers of an
  // earlier package would stay. The paths are already quoted for the shell, so the format adds no
  // quotes of its own.
  if (auto r =
          run_deploy_step(session, fmt::format("set -e; mkdir -p {0}; rm -rf {1}; mkdir -p {1}", releases, current),
                          texts::kPrepareReleaseDirFailed, log);
      !r) {
    return std::unexpected(r.error());
  }

  emit_progress(host, fmt::format(fmt::runtime(texts::kExtractingLegacy), *file));
  // Dropping one path level turns top/scripts/a.sh into current/scripts/a.sh, which is where
  // script_dir below expects the content.
  if (auto r = run_deploy_step(session,
                               fmt::format("tar -xzf {} -C {} --strip-components=1", ssh::shell_quote(remote), current),
                               texts::kExtractLegacyFailed, log);
      !r) {
    return std::unexpected(r.error());
  }

  InstallCommand values;
  values.install_root = trimmed_install_root(cfg.install_root);
  values.port = cfg.remote_port;
  values.desktop_token = std::string(desktop_token);
  values.login = install_login(cfg);
  values.script_dir = layout.current;
  auto invocation = build_install_command(values);
  if (!invocation) return std::unexpected(invocation.error());

  emit_progress(host, texts::kRunningInstall);
  auto run = run_remote_install_script(session, *invocation, host, limits.install);
  if (!run) return std::unexpected(run.error());
  log += run->output;
  // A script that ran and failed is told apart from a run that broke off, which returned above.
  // The message quotes the script's own output, not the log gathered by the earlier steps.
  if (run->exit_status != 0) return std::unexpected(message(texts::kInstallFailed, run->exit_status, run->output));

  emit_progress(host, texts::kInstallDone);
  return log;
}

std::expected<std::string, DesktopError> ensure_legacy_release(ssh::BlockingSshSession& session,
                                                               const RemoteConfig& cfg, Host& host, bool force,
                                                               std::string_view desktop_token,
                                                               const DeployLimits& limits) {
  auto choice = choose_legacy_package(host, limits.transfer);
  if (!choice) return std::unexpected(choice.error());
  auto reuse = legacy_reuse_decision(session, cfg, host, force, *choice);
  if (!reuse) return std::unexpected(reuse.error());
  // The outer layer was checked above; the inner optional holds a text only when the service
  // stays, and that text becomes the log.
  if (*reuse) return std::move(**reuse);
  return legacy_deploy(session, cfg, host, desktop_token, limits);
}

}  // namespace orvane::launch
