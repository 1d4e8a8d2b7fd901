/*
 * Brings a remote server to a release made of two packages, app and runtime, and returns the
 * collected remote output. split_deploy first has check_remote compare the server with the release
 * and, unless forced, stops there if nothing differs. Otherwise it downloads the packages it
 * needs, uploads them, unpacks them and runs the install script; two optional PackageTransfer
 * values carry from stage to stage which packages take part. The script runs even if neither does.
 * Errors travel as std::expected and end the deploy at the stage where they occur.
 */
#include "launch/split_deploy.h"

#include <fmt/format.h>

#include <optional>

#include "core/desktop_log.h"
#include "launch/install_command.h"
#include "launch/package_cache.h"
#include "launch/package_download.h"
#include "launch/package_upload.h"
#include "launch/progress.h"
#include "launch/remote_state.h"
#include "launch/texts.h"
#include "ssh/remote_command.h"

namespace orvane::launch {
namespace {

// What the remote check found; the names are those of the log line.
struct SplitState {
  bool app_marker = false;
  // Holds only if the recorded hash matches too, so app_files implies app_marker; the runtime pair
  // works the same way.
  bool app_files = false;
  bool runtime_marker = false;
  bool runtime_files = false;
  bool auth = false;
  bool desktop_marker = false;
  bool service_ok = false;
};

// Any non-zero exit status counts as "not there"; an error means the command itself could not be
// run. `inside` is appended outside the quotes, where the shell joins it to the quoted directory
// as one word, so it must be plain text without spaces or shell characters.
std::expected<bool, DesktopError> remote_file_exists(ssh::BlockingSshSession& session, const std::string& dir,
                                                     std::string_view inside) {
  auto r = ssh::run_remote_command(session, fmt::format("test -f {}{}", ssh::shell_quote(dir), inside));
  if (!r) return std::unexpected(r.error());
  return r->exit_status == 0;
}

// A difference sets a flag to false, but a check that fails to run ends the whole deploy: an
// unreadable server is not taken for an outdated one.
std::expected<SplitState, DesktopError> check_remote(ssh::BlockingSshSession& session, const RemoteConfig& cfg,
                                                     const SplitRelease& release, const SplitLayout& layout) {
  SplitState s;
  const std::string& root = cfg.install_root;
  auto remote_hash = read_remote_auth_hash(session, root);
  if (!remote_hash) return std::unexpected(remote_hash.error());
  s.auth = *remote_hash == compute_auth_hash(cfg);
  auto marker = read_remote_runtime_marker(session, root);
  if (!marker) return std::unexpected(marker.error());
  s.desktop_marker = *marker == std::optional<std::string>(texts::kDesktopRuntimeMarker);

  auto app_record = read_remote_run_file(session, root, "app.sha256");
  if (!app_record) return std::unexpected(app_record.error());
  // Compared as optionals, so an absent record is unequal to the release's hash and counts as a
  // mismatch, not as an error.
  s.app_marker = *app_record == std::optional<std::string>(release.app.sha256);
  auto runtime_record = read_remote_run_file(session, root, "runtime.sha256");
  if (!runtime_record) return std::unexpected(runtime_record.error());
  s.runtime_marker = *runtime_record == std::optional<std::string>(release.runtime.sha256);

  auto app_script = remote_file_exists(session, layout.app_dir, "/orvane_dev/scripts/install_remote.sh");
  if (!app_script) return std::unexpected(app_script.error());
  // Both halves are needed: a matching record with the script gone, or a script left by another
  // release, leads to a new install of the app.
  s.app_files = *app_script && s.app_marker;
  auto runtime_manifest = remote_file_exists(session, layout.runtime_dir, "/runtime_assets/manifest.json");
  if (!runtime_manifest) return std::unexpected(runtime_manifest.error());
  s.runtime_files = *runtime_manifest && s.runtime_marker;

  auto healthy = remote_health_check(session, cfg);
  if (!healthy) return std::unexpected(healthy.error());
  // An unhealthy service is an ordinary false here; only a health check that could not be made is
  // an error.
  s.service_ok = *healthy;
  return s;
}

// One package to install: where it is cached locally and goes remotely.
struct PackageTransfer {
  std::filesystem::path local;
  std::string file;
  std::string remote;
};

// Fills the local cache and works out the upload path; nothing is sent to the server yet. The app
// passes no platform, the runtime passes the release's.
std::expected<PackageTransfer, DesktopError> fetch_package(Host& host, PackageKind kind,
                                                           const ServerReleaseManifest& manifest,
                                                           std::optional<std::string_view> platform,
                                                           std::string_view label, const SplitLayout& layout,
                                                           const TransferLimits& limits) {
  auto target = split_package_cache_path(kind, manifest, platform);
  if (!target) return std::unexpected(target.error());
  auto local = download_split_package(host, manifest, *target, label, limits);
  if (!local) return std::unexpected(local.error());
  PackageTransfer t;
  t.local = std::move(*local);
  // Read from t.local because *local has been moved from.
  auto file = release_path_str(t.local);
  if (!file) return std::unexpected(file.error());
  t.file = std::move(*file);
  t.remote = layout.uploads + "/" + t.file;
  return t;
}

}  // namespace

// Returns the upload's remote output, or an empty string when the upload was skipped, so callers
// can append the result to their log either way.
std::expected<std::string, DesktopError> upload_package_with_hash(
    ssh::BlockingSshSession& session, Host& host, const std::filesystem::path& local, const std::string& remote,
    const std::string& checksum_file, std::string_view expected_sha256, std::string_view label) {
  const auto start = ProgressClock::now();
  auto matches = remote_checksum_matches(session, checksum_file, expected_sha256);
  if (!matches) return std::unexpected(matches.error());
  // The decision rests on the remote checksum file alone. split_deploy's force flag does not reach
  // this point, so a forced deploy can still reuse a package uploaded earlier.
  if (*matches) {
    emit_progress(host, texts::fill(texts::kUploadSkipped, label));
    desktop_log(texts::fill(texts::kLogUploadSkipped, label, millis_since(start), remote));
    return std::string();
  }
  emit_progress(host, texts::fill(texts::kUploading, label));
  auto output = upload_with_checksum(session, host, local, remote, checksum_file, expected_sha256);
  if (!output) return std::unexpected(output.error());
  desktop_log(texts::fill(texts::kLogUploaded, label, millis_since(start), local.string(), remote));
  return output;
}

std::expected<std::string, DesktopError> split_deploy(ssh::BlockingSshSession& session, const RemoteConfig& cfg,
                                                      Host& host, bool force, std::string_view desktop_token,
                                                      const SplitRelease& release, const DeployLimits& limits) {
  const auto start = ProgressClock::now();
  const ServerReleaseManifest& app = release.app;
  const ServerReleaseManifest& runtime = release.runtime;
  auto layout = split_layout(cfg.install_root, app.sha256, runtime.sha256);
  if (!layout) return std::unexpected(layout.error());
  const std::string root = trimmed_install_root(cfg.install_root);
  desktop_log(
      texts::fill(texts::kLogSplitBegin, cfg.host, cfg.remote_port, root, app.sha256, runtime.sha256, release.platform));

  auto checked = check_remote(session, cfg, release, *layout);
  if (!checked) return std::unexpected(checked.error());
  // Refers into `checked`, which has to stay alive and unmoved as long as s is used.
  const SplitState& s = *checked;
  desktop_log(texts::fill(texts::kLogSplitCheck, s.app_marker, s.app_files, s.runtime_marker, s.runtime_files, s.auth,
                   s.desktop_marker, s.service_ok, millis_since(start)));

  // The two marker flags need no test of their own, since app_files and runtime_files already
  // include them.
  if (!force && s.app_files && s.runtime_files && s.auth && s.desktop_marker && s.service_ok) {
    emit_progress(host, texts::fill(texts::kSplitReuse, app.version));
    return texts::fill(texts::kSplitReuseLog, app.version);
  }
  if (force) {
    emit_progress(host, texts::kForceSplit);
  } else {
    // service_ok has no message of its own. If it alone is false, both packages are skipped below
    // and just the install script runs again.
    if (!s.app_files) emit_progress(host, texts::kAppNeedsUpdate);
    if (!s.runtime_files) emit_progress(host, texts::kRuntimeNeedsUpdate);
    if (!s.auth) emit_progress(host, texts::kLoginChanged);
    if (!s.desktop_marker) emit_progress(host, texts::kMarkerChanged);
  }

  std::string log;
  // Runs even when both packages turn out to be skipped; from here on `log` gathers the remote
  // output that the caller gets on success.
  if (auto r = prepare_remote_uploads(session, host, layout->uploads, log); !r) return std::unexpected(r.error());

  // All downloads before the first upload, app first.
  const bool skip_app = !force && s.app_files;
  // Force overrides the check for both packages, so each is fetched and unpacked again even if its
  // files are in place.
  const bool skip_runtime = !force && s.runtime_files;
  // Set exactly when the package is to be installed; the upload and unpack stages below test these
  // and not the skip flags.
  std::optional<PackageTransfer> app_package;
  std::optional<PackageTransfer> runtime_package;
  if (skip_app) {
    emit_progress(host, texts::kAppSkipped);
  } else {
    auto p = fetch_package(host, PackageKind::kApp, app, std::nullopt, texts::kAppLabel, *layout, limits.transfer);
    if (!p) return std::unexpected(p.error());
    app_package = std::move(*p);
  }
  if (skip_runtime) {
    emit_progress(host, texts::kRuntimeSkipped);
  } else {
    auto p = fetch_package(host, PackageKind::kRuntime, runtime, release.platform, texts::kRuntimeLabel, *layout,
                           limits.transfer);
    // Returning here leaves both installed directories untouched, as no upload or unpacking has
    // begun.
    if (!p) return std::unexpected(p.error());
    runtime_package = std::move(*p);
  }

  if (app_package) {
    // The checksum file lies beside the package under the same name plus ".sha256", so each
    // uploaded package has its own.
    auto out = upload_package_with_hash(session, host, app_package->local, app_package->remote,
                                        app_package->remote + ".sha256", app.sha256,
                                        texts::fill(texts::kAppUploadLabel, app_package->file));
    if (!out) return std::unexpected(out.error());
    log += *out;
  }
  if (runtime_package) {
    auto out = upload_package_with_hash(session, host, runtime_package->local, runtime_package->remote,
                                        runtime_package->remote + ".sha256", runtime.sha256,
                                        texts::fill(texts::kRuntimeUploadLabel, runtime_package->file));
    if (!out) return std::unexpected(out.error());
    log += *out;
  }

  // The runtime before the app, both before the install script.
  if (runtime_package) {
    emit_progress(host, texts::fill(texts::kExtractingRuntime, runtime_package->file, release.platform));
    const auto step = ProgressClock::now();
    const std::string dir = ssh::shell_quote(layout->runtime_dir);
    // Removing the directory first keeps files of an earlier or broken unpacking from mixing with
    // the new ones. set -e ends the command at the first failure, so tar does not run after a
    // failed mkdir.
    const std::string command = fmt::format("set -e; rm -rf {0}; mkdir -p {0}; tar -xzf {1} -C {0}", dir,
                                            ssh::shell_quote(runtime_package->remote));
    if (auto r = run_deploy_step(session, command, texts::kExtractRuntimeFailed, log); !r) {
      return std::unexpected(r.error());
    }
    log_step_elapsed(host, texts::kExtractRuntimeStep, step);
  }
  if (app_package) {
    emit_progress(host, texts::fill(texts::kExtractingApp, app_package->file));
    const auto step = ProgressClock::now();
    // --strip-components=1 drops the archive's top directory:
    // "top/orvane_dev/scripts/install_remote.sh" lands as orvane_dev/scripts/install_remote.sh in
    // app_dir, the path check_remote tests. The runtime archive is unpacked without it, so its own
    // top level goes straight into runtime_dir.
    const std::string command = fmt::format(
        "set -e; mkdir -p {0}; rm -rf {1}; mkdir -p {1}; tar -xzf {2} -C {1} --strip-components=1",
        ssh::shell_quote(layout->releases), ssh::shell_quote(layout->app_dir), ssh::shell_quote(app_package->remote));
    if (auto r = run_deploy_step(session, command, texts::kExtractAppFailed, log); !r) {
      return std::unexpected(r.error());
    }
    log_step_elapsed(host, texts::kExtractAppStep, step);
  }

  emit_progress(host, texts::kRunningInstall);
  InstallCommand values;
  values.install_root = root;
  values.port = cfg.remote_port;
  values.desktop_token = std::string(desktop_token);
  // Both hashes are passed even for a skipped package. A manifest without a requirements hash
  // gives an empty string.
  values.split = SplitInstallValues{layout->runtime_dir, app.sha256, runtime.sha256,
                                    app.requirements_sha256.value_or(std::string())};
  values.login = install_login(cfg);
  // With the app skipped this is the directory already on the server, whose script check_remote
  // has found; otherwise it was unpacked just above.
  values.script_dir = layout->app_dir;
  auto invocation = build_install_command(values);
  if (!invocation) return std::unexpected(invocation.error());
  auto run = run_remote_install_script(session, *invocation, host, limits.install);
  if (!run) return std::unexpected(run.error());
  log += run->output;
  // A script that ran and failed arrives as a value, not as an error, so its status is tested
  // separately. Its output goes into the message because `log` is not returned on this path.
  if (run->exit_status != 0) {
    return std::unexpected(
        DesktopError::message(texts::fill(texts::kSplitInstallFailed, run->exit_status, run->output)));
  }

  // Measured from the start of split_deploy, so the checks and downloads are included.
  log_step_elapsed(host, texts::kSplitDeployStep, start);
  return log;
}

}  // namespace orvane::launch
