#pragma once
// The package cache: service packages and the last good release manifests
// under "server-releases" in the app data directory.
//
//   server-releases/latest.json                         legacy manifest
//   server-releases/orvane-dev-server-<version>.tar.gz  legacy package
//   server-releases/app/latest.json, runtime/latest.json
//   server-releases/<kind>/orvane-dev-<kind>[-<platform>]-<version>-<sha12>.tar.gz
//   server-releases/<kind>/orvane-dev-<kind>[-<platform>]-<version>.tar.gz (older name, read only)
//
// A cached package is trusted only when its SHA-256 equals the manifest's
// exactly; nothing else about the file counts, and old versions stay.
// Downloads write to a temporary file of their own in the same folder (name
// ending "tar.gz.tmp") and rename it over the cache file only when it
// verified, so a reader never sees a partial package under a final name and
// two downloads of one package never share a file.
//
// The path builders check what they put into a name: a version or platform
// must pass is_safe_name_part, a checksum must be 64 lower-case hex digits.
// All functions may be called from any thread.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/desktop_error.h"
#include "launch/release_manifest.h"

namespace orvane::launch {

// server-releases in the app data directory.
std::filesystem::path server_releases_dir();

// server-releases/orvane-dev-server-<version>.tar.gz. Fails when the version
// is not a safe name part.
std::expected<std::filesystem::path, DesktopError> legacy_package_cache_path(std::string_view version);

// server-releases/<kind>/orvane-dev-<kind>[-<platform>]-<version>-<first 12
// of sha256>.tar.gz; callers give the platform for runtime packages only.
// Fails when the manifest's sha256 is not 64 lower-case hex digits, or the
// version or platform is not a safe name part.
std::expected<std::filesystem::path, DesktopError> split_package_cache_path(
    PackageKind kind, const ServerReleaseManifest& manifest, std::optional<std::string_view> platform);

// The name older releases used, without the checksum:
// server-releases/<kind>/orvane-dev-<kind>[-<platform>]-<version>.tar.gz.
std::expected<std::filesystem::path, DesktopError> older_split_package_cache_path(
    PackageKind kind, const ServerReleaseManifest& manifest, std::optional<std::string_view> platform);

// Lower-case hex SHA-256 of a local file, read in 64 KiB pieces; an I/O error
// when it cannot be opened or read.
std::expected<std::string, DesktopError> sha256_file(const std::filesystem::path& path);

// True when `path` exists, hashes without error and its digest equals
// `sha256` byte for byte.
bool cached_package_verifies(const std::filesystem::path& path, std::string_view sha256);

// The development package: the path of $ORVANE_DEV_DEV_RELEASE_PACKAGE when
// that setting is given and something exists there (of any type), else
// nullopt. Looked up afresh on every call; never guessed from the working
// directory.
std::optional<std::filesystem::path> dev_release_fallback_path();

// A new, empty temporary file beside `target` for a download, opened for
// writing (mode 0600), named like the target with its last extension
// replaced by ".<unique>.tar.gz.tmp". The caller owns the descriptor and the
// file.
struct DownloadTemp {
  std::filesystem::path path;
  int fd = -1;
};
std::expected<DownloadTemp, DesktopError> create_download_temp(const std::filesystem::path& target);

}  // namespace orvane::launch
