/*
 * Installs and starts the service on this machine from a package, either the split app and runtime
 * packages or a single development package. The optional app manifest tells the two modes apart
 * from then on: it decides the unpack folder, whether a runtime is installed and which variables
 * the script receives. Data flows from manifest to cached download, to a copy under uploads, to an
 * unpacked folder, and at last to the install script's environment. Checksum files under the
 * install root let a later run skip finished work, and force overrides the unpack checks but not
 * the copy check.
 */
#include "launch/local_service.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include <fmt/format.h>

#include "core/remote_config.h"
#include "launch/install_command.h"
#include "launch/local_service_extract.h"
#include "launch/local_service_process.h"
#include "launch/local_service_texts.h"
#include "launch/manifest_fetch.h"
#include "launch/package_cache.h"
#include "launch/package_download.h"
#include "launch/package_upload.h"
#include "launch/progress.h"
#include "launch/release_manifest.h"
#include "launch/texts.h"
#include "ssh/keys.h"
#include "ssh/text_util.h"
#include "util/file_read.h"
#include "util/json_decode.h"
#include "util/try.h"
#include "util/unique_fd.h"
#include "util/utf8.h"

namespace orvane::launch {
namespace fs = std::filesystem;
namespace {

// Path inside the unpacked app folder. It is the script to run and also the sign that the folder
// was unpacked.
constexpr char kInstallScript[] = "orvane_dev/scripts/install_remote.sh";
// Its presence in the runtime folder is one of the conditions for skipping the unpack.
constexpr char kRuntimeMarkerFile[] = "runtime_assets/manifest.json";
// The app package holds one top-level folder, dropped when it is unpacked;
// the runtime package is unpacked whole.
constexpr int kAppStripComponents = 1;
constexpr int kRuntimeStripComponents = 0;

// Built once, on first use, and shared by later calls; initialisation of a function's static is
// thread-safe in C++.
const RecordSchema<LocalConfig>& schema() {
  static const RecordSchema<LocalConfig> s = [] {
    RecordSchema<LocalConfig> r("LocalConfig");
    r.required("installRoot", &LocalConfig::install_root)
        .required("localPort", &LocalConfig::local_port)
        .optional("authUsername", &LocalConfig::auth_username)
        .optional("authPassword", &LocalConfig::auth_password);
    return r;
  }();
  return s;
}

// The trimmed content of a small state file; empty when it cannot be read.
std::string trimmed_file(const fs::path& path) {
  // Trimming lets a checksum file with a trailing newline equal the bare checksum. A file that
  // cannot be read gives an empty text, which equals no checksum, so callers do the work again.
  auto text = read_whole_file(path);
  if (!text) return {};
  return std::string(ssh::trim_unicode(*text));
}

bool exists_following_links(const fs::path& path) {
  std::error_code ec;
  // The error_code form does not throw; a path that cannot be examined counts as absent. A
  // dangling link also counts as absent, because the target is what is looked at.
  return fs::exists(path, ec);
}

std::expected<void, DesktopError> create_dirs(const fs::path& path) {
  std::error_code ec;
  // Folders that already exist are no error, so repeated installs pass through here unchanged.
  fs::create_directories(path, ec);
  if (ec) return std::unexpected(DesktopError::io(ec));
  return {};
}

// Writes `text` over `path` in place.
std::expected<void, DesktopError> write_text(const fs::path& path, std::string_view text) {
  // O_TRUNC empties an existing file at once, so a shorter text leaves no tail of the old one.
  // O_CLOEXEC keeps the descriptor out of programs started meanwhile.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd) return std::unexpected(DesktopError::io(errno));
  while (!text.empty()) {
    const ssize_t n = ::write(fd.get(), text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(DesktopError::io(errno));
    // A write may take only part of the text: if 40 of 65 bytes went out, the loop goes on with
    // the last 25.
    text.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// A checksum goes into folder names: only the exact form is accepted.
std::expected<void, DesktopError> require_sha256(std::string_view sha256) {
  if (is_sha256_hex(sha256)) return {};
  return std::unexpected(DesktopError::message(fmt::format(texts::kBadSha256, sha256)));
}

// Where the runtime lies and which checksum it has; local_install hands both to the script.
struct RuntimeInstall {
  fs::path dir;
  std::string sha256;
};

// Step "runtime package" of the split mode: nothing when this build has no
// runtime platform, else the runtime folder (unpacked when needed).
std::expected<std::optional<RuntimeInstall>, DesktopError> install_runtime(Host& host, const fs::path& root,
                                                                          const fs::path& run_dir, bool force,
                                                                          const TransferLimits& limits) {
  auto platform = local_runtime_platform();
  // An unsupported platform is reported as progress, not as a failure: the empty result makes
  // local_install go on without the two runtime variables.
  if (!platform) {
    emit_progress(host, fmt::format(local_texts::kSkippingRuntime, display_desktop_error(platform.error())));
    return std::optional<RuntimeInstall>{};
  }
  ORV_TRY(url, runtime_manifest_url(*platform));
  ORV_TRY(manifest, fetch_split_manifest(host, PackageKind::kRuntime, url, *platform, limits));
  ORV_CHECK(require_sha256(manifest.sha256));
  // The checksum was checked just above because part of it becomes a folder name here. Different
  // runtimes therefore normally lie side by side instead of overwriting one another.
  RuntimeInstall runtime{root / "runtime" / std::string(sha256_prefix(manifest.sha256)), manifest.sha256};

  const std::string marker = trimmed_file(run_dir / "runtime.sha256");
  // The file shows that the folder was unpacked, the marker that this checksum was recorded. The
  // marker is read here but not written, so unpacking alone does not make the next run skip this
  // step.
  if (exists_following_links(runtime.dir / kRuntimeMarkerFile) && marker == manifest.sha256 && !force) {
    emit_progress(host, local_texts::kRuntimeUpToDate);
    return std::optional<RuntimeInstall>(std::move(runtime));
  }
  ORV_TRY(target, split_package_cache_path(PackageKind::kRuntime, manifest, *platform));
  ORV_TRY(package, download_split_package(host, manifest, target, local_texts::kRuntimeLabel, limits));
  ORV_TRY(file_name, release_path_str(package));
  emit_progress(host, fmt::format(local_texts::kExtractingRuntime, file_name, *platform));
  // Creates just the parent; the runtime folder itself is left to extract_package.
  ORV_CHECK(create_dirs(runtime.dir.parent_path()));
  if (auto done = extract_package(package, runtime.dir, kRuntimeStripComponents); !done) {
    return std::unexpected(DesktopError::message(fmt::format(local_texts::kRuntimeExtractFailed, done.error())));
  }
  return std::optional<RuntimeInstall>(std::move(runtime));
}

// Copies the package to uploads/ unless the checksum file there already
// names it; the checksum file is written only after the copy succeeded.
std::expected<void, DesktopError> copy_package(Host& host, const fs::path& package, const fs::path& uploads,
                                               const std::string& name, const std::string& sha256) {
  const fs::path sum_file = uploads / (name + ".sha256");
  // Does not look at force: a copy whose checksum file matches is kept even in a forced install,
  // and is unpacked again from there.
  if (trimmed_file(sum_file) == sha256) {
    emit_progress(host, local_texts::kPackageUpToDate);
    return {};
  }
  emit_progress(host, fmt::format(local_texts::kCopyingPackage, name));
  std::error_code ec;
  fs::copy_file(package, uploads / name, fs::copy_options::overwrite_existing, ec);
  if (ec) return std::unexpected(DesktopError::io(ec));
  // If the copy above fails, the checksum file still holds a different value or is missing, so the
  // next run with this package copies it again. The newline is dropped by trimmed_file on reading.
  return write_text(sum_file, sha256 + "\n");
}

// Makes `current` a link to the app folder `app_dir_name` beside it (a
// relative link, so the install root may move).
std::expected<void, DesktopError> point_current_at(const fs::path& current, const std::string& app_dir_name) {
  std::error_code ec;
  // Looks at the entry itself, not at what it points to. An existing link is therefore removed as
  // a link, and the app folder behind it keeps its content.
  const auto status = fs::symlink_status(current, ec);
  if (!ec && fs::exists(status)) {
    if (fs::is_directory(status)) {
      // A real folder stands here after an install from a development package, which is unpacked
      // straight into current.
      fs::remove_all(current, ec);
    } else {
      fs::remove(current, ec);
    }
  }
  // Errors of the lookup and the removal are dropped: a missing entry is normal on a first
  // install, and an entry that could not be removed makes the link creation below fail.
  ec.clear();
  // The target is a bare name, which the system resolves against the folder that holds the link,
  // here releases.
  fs::create_directory_symlink(app_dir_name, current, ec);
  if (ec) return std::unexpected(DesktopError::io(ec));
  return {};
}

// The install environment, names as the service package expects them.
struct InstallEnvironment {
  // The names are views and must outlive this object; local_install passes string literals. The
  // values are owned.
  std::vector<std::pair<std::string_view, std::string>> values;
  void add(std::string_view name, std::string value) { values.emplace_back(name, std::move(value)); }
};

std::expected<std::vector<std::string>, DesktopError> environment_block(const InstallEnvironment& install) {
  // Our variables are taken out of the inherited environment first. Otherwise a name could appear
  // twice, or an old login could reach the script when this install has none.
  std::vector<std::string> env = inherited_environment_without(local_install_variable_names());
  for (const auto& [name, value] : install.values) {
    // A C environment ends a value at its first NUL: a password cut short
    // there would no longer match its login hash.
    if (value.find('\0') != std::string::npos) {
      return std::unexpected(DesktopError::message(std::string(texts::kInstallValueHasNul) + std::string(name)));
    }
    // Entries have the form NAME=value, for example ORVANE_DEV_PORT=8080.
    env.push_back(std::string(name) + "=" + value);
  }
  return env;
}

}  // namespace

std::expected<LocalConfig, std::string> LocalConfig::from_json_value(const Json& v) { return schema().decode(v); }

// Trims first, so that a leading blank does not hide the tilde from the expansion. The result is
// text and not a path because it also goes into the script's environment.
std::string resolve_local_install_root(std::string_view text) {
  return utf8_lossy(ssh::expand_local_tilde(ssh::trim_unicode(text)).string());
}

// Decided by the compiler's macros, so it names the platform this program was built for, not one
// detected at run time. A Linux build for x86-64 gives "linux-x64"; a Linux build for a processor
// not listed gives the error with "linux" and "unknown".
std::expected<std::string, DesktopError> local_runtime_platform() {
#if defined(__linux__) && defined(__x86_64__)
  return std::string("linux-x64");
#elif defined(__linux__) && defined(__aarch64__)
  return std::string("linux-arm64");
#elif defined(__APPLE__) && defined(__x86_64__)
  return std::string("darwin-x64");
#elif defined(__APPLE__) && defined(__aarch64__)
  return std::string("darwin-arm64");
#else
#if defined(_WIN32)
  constexpr const char* kOs = "windows";
#elif defined(__linux__)
  constexpr const char* kOs = "linux";
#else
  constexpr const char* kOs = "unknown";
#endif
#if defined(__x86_64__) || defined(_M_X64)
  constexpr const char* kArch = "x86_64";
#elif defined(__aarch64__) || defined(_M_ARM64)
  constexpr const char* kArch = "aarch64";
#else
  constexpr const char* kArch = "unknown";
#endif
  return std::unexpected(DesktopError::message(fmt::format(local_texts::kUnsupportedPlatform, kOs, kArch)));
#endif
}

// Must hold each name that local_install adds to the environment, including those it adds only in
// some cases. A name left out here would let an inherited value through beside or instead of ours.
const std::vector<std::string_view>& local_install_variable_names() {
  static const std::vector<std::string_view> names = {
      "ORVANE_DEV_INSTALL_ROOT",     "ORVANE_DEV_PORT",        "ORVANE_DEV_HOST",
      "ORVANE_DEV_DATA_ROOT",        "ORVANE_DEV_RESTART",     "ORVANE_AUTH_COOKIE_SAMESITE",
      "ORVANE_DESKTOP_TOKEN",        "ORVANE_DEV_DESKTOP_RUNTIME_MARKER",
      "ORVANE_DEV_APP_SHA",          "ORVANE_DEV_REQUIREMENTS_SHA",
      "ORVANE_DEV_RUNTIME_ROOT",     "ORVANE_DEV_RUNTIME_SHA", "ORVANE_AUTH_USER",
      "ORVANE_AUTH_PASSWORD",        "ORVANE_DEV_AUTH_HASH",
  };
  return names;
}

std::expected<std::string, DesktopError> local_install(Host& host, const LocalConfig& cfg, bool force,
                                                       std::string_view desktop_token, const TransferLimits& limits) {
  const std::string root_text = resolve_local_install_root(cfg.install_root);
  // Checked after expansion, before anything is downloaded or created.
  if (ssh::trim_unicode(root_text).empty()) {
    return std::unexpected(DesktopError::message(local_texts::kInstallRootRequired));
  }
  // The service binds the port it is given; with 0 it would take one we never
  // learn, and the answer's address would name port 0.
  if (cfg.local_port == 0) return std::unexpected(DesktopError::message(texts::kLocalPortRequired));
  const fs::path root(root_text);

  // Split mode unless the development package stands in for the release.
  std::optional<ServerReleaseManifest> app;
  fs::path package;
  // In this branch app stays empty, which later turns off the runtime package, the separate app
  // folder and the checksum variables.
  if (dev_release_fallback_path()) {
    ORV_TRY(path, download_server_release(host, limits));
    package = std::move(path);
  } else {
    ORV_TRY(manifest, fetch_split_manifest(host, PackageKind::kApp, app_manifest_url(), std::nullopt, limits));
    ORV_CHECK(require_sha256(manifest.sha256));
    ORV_TRY(target, split_package_cache_path(PackageKind::kApp, manifest, std::nullopt));
    ORV_TRY(path, download_split_package(host, manifest, target, local_texts::kAppLabel, limits));
    package = std::move(path);
    // Moved last, since the cache path and the download above still read the manifest.
    app = std::move(manifest);
  }
  ORV_TRY(name, release_path_str(package));
  std::string sha256;
  if (app) {
    sha256 = app->sha256;
  } else {
    // A development package comes without a manifest here, so its checksum is computed from the
    // file.
    ORV_TRY(digest, sha256_file(package));
    sha256 = std::move(digest);
  }

  const fs::path uploads = root / "uploads";
  const fs::path releases = root / "releases";
  const fs::path run_dir = root / "run";
  const fs::path current = releases / "current";
  const std::string app_dir_name = "app-" + std::string(sha256_prefix(sha256));
  // Split mode unpacks into releases/app-<checksum prefix> and links current to it; a development
  // package goes directly into releases/current.
  const fs::path extract_dir = app ? releases / app_dir_name : current;

  emit_progress(host, local_texts::kPreparingRoot);
  ORV_CHECK(create_dirs(uploads));
  ORV_CHECK(create_dirs(releases));
  ORV_CHECK(create_dirs(run_dir));

  std::optional<RuntimeInstall> runtime;
  if (app) {
    ORV_TRY(installed, install_runtime(host, root, run_dir, force, limits));
    runtime = std::move(installed);
  }

  ORV_CHECK(copy_package(host, package, uploads, name, sha256));

  const std::string app_marker = trimmed_file(run_dir / "app.sha256");
  // Both signs are needed: the script may exist from another package when the folder is current,
  // and the marker may outlive a deleted folder.
  if (exists_following_links(extract_dir / kInstallScript) && app_marker == sha256 && !force) {
    emit_progress(host, local_texts::kAppUpToDate);
  } else {
    emit_progress(host, local_texts::kPreparingExtract);
    emit_progress(host, fmt::format(local_texts::kExtractingApp, name));
    // Unpacks the copy under uploads, not the cached download, so copy_package has to come first.
    if (auto done = extract_package(uploads / name, extract_dir, kAppStripComponents); !done) {
      return std::unexpected(DesktopError::message(fmt::format(local_texts::kPackageExtractFailed, done.error())));
    }
  }
  // Comes after the unpack, whose failure returns earlier and leaves the link as it was. It also
  // runs when the unpack was skipped, which brings current back to this package if it pointed
  // elsewhere.
  if (app) ORV_CHECK(point_current_at(current, app_dir_name));

  InstallEnvironment install;
  install.add("ORVANE_DEV_INSTALL_ROOT", root_text);
  install.add("ORVANE_DEV_PORT", std::to_string(cfg.local_port));
  // Loopback address: the service is meant to be reached from this machine only.
  install.add("ORVANE_DEV_HOST", "127.0.0.1");
  install.add("ORVANE_DEV_DATA_ROOT", (root / "data-local").string());
  install.add("ORVANE_DEV_RESTART", "1");
  install.add("ORVANE_AUTH_COOKIE_SAMESITE", "lax");
  install.add("ORVANE_DESKTOP_TOKEN", std::string(desktop_token));
  install.add("ORVANE_DEV_DESKTOP_RUNTIME_MARKER", texts::kDesktopRuntimeMarker);
  if (app) {
    install.add("ORVANE_DEV_APP_SHA", sha256);
    // When the manifest names no such checksum the variable is left out entirely, not set to an
    // empty text.
    if (app->requirements_sha256) install.add("ORVANE_DEV_REQUIREMENTS_SHA", *app->requirements_sha256);
  }
  if (runtime) {
    install.add("ORVANE_DEV_RUNTIME_ROOT", runtime->dir.string());
    install.add("ORVANE_DEV_RUNTIME_SHA", runtime->sha256);
  }
  // install_login takes a RemoteConfig, so only the two login fields are carried over; the rest
  // keeps its defaults.
  RemoteConfig login_source;
  login_source.auth_username = cfg.auth_username;
  login_source.auth_password = cfg.auth_password;
  const auto login = install_login(login_source);
  // Without a login the three variables are absent, and environment_block has also removed
  // inherited ones.
  if (login) {
    install.add("ORVANE_AUTH_USER", login->user);
    install.add("ORVANE_AUTH_PASSWORD", login->password);
    install.add("ORVANE_DEV_AUTH_HASH", login->hash);
  }
  ORV_TRY(environment, environment_block(install));

  // The script's path is an argument to bash, so the file needs no execute permission. It is run
  // from extract_dir directly, not through the current link.
  LocalProcessCommand script{"bash", {(extract_dir / kInstallScript).string()}, std::move(environment),
                             install_secret_values(desktop_token, login)};
  emit_progress(host, local_texts::kRunningScript);
  ORV_TRY(ran, run_local_install_script(script, host));
  std::string log = std::move(ran.output);
  // A script that could not be run has already returned its error above; here it ran and reported
  // failure, and its output goes into the message.
  if (ran.exit_code != 0) {
    return std::unexpected(DesktopError::message(fmt::format(local_texts::kInstallFailed, ran.exit_code, log)));
  }
  emit_progress(host, local_texts::kInstallDone);
  return log;
}

}  // namespace orvane::launch
