/*
 * Builds the paths of cached package files, checks such files against a checksum and creates the
 * temporary files that downloads are written to. Version, platform and checksum become parts of
 * file names, so the path builders check the ones they use and return an error instead of a path.
 * The builders do not look at the disk; whether a file exists and matches is left to
 * cached_package_verifies.
 */
#include "launch/package_cache.h"

#include <fcntl.h>
#include <stdlib.h>

#include <cerrno>

#include <fmt/format.h>

#include "core/app_data_dir.h"
#include "core/settings.h"
#include "launch/texts.h"
#include "util/sha256.h"

namespace orvane::launch {
namespace {

namespace fs = std::filesystem;

// The dash belongs to the suffix, so a name without a platform gets no stray one: "x" gives "-x",
// none gives "".
std::string platform_suffix(std::optional<std::string_view> platform) {
  return platform ? "-" + std::string(*platform) : std::string();
}

std::expected<void, DesktopError> check_split_name_parts(const ServerReleaseManifest& manifest,
                                                         std::optional<std::string_view> platform) {
  if (!is_safe_name_part(manifest.version)) {
    return std::unexpected(DesktopError::message(fmt::format(texts::kUnsafeVersion, manifest.version)));
  }
  if (platform && !is_safe_name_part(*platform)) {
    return std::unexpected(DesktopError::message(fmt::format(texts::kUnsafePlatform, *platform)));
  }
  return {};
}

}  // namespace

fs::path server_releases_dir() { return app_data_dir() / texts::kCacheDirName; }

std::expected<fs::path, DesktopError> legacy_package_cache_path(std::string_view version) {
  if (!is_safe_name_part(version)) {
    return std::unexpected(DesktopError::message(fmt::format(texts::kUnsafeVersion, version)));
  }
  return server_releases_dir() / fmt::format(texts::kLegacyPackageName, version);
}

std::expected<fs::path, DesktopError> split_package_cache_path(PackageKind kind, const ServerReleaseManifest& manifest,
                                                               std::optional<std::string_view> platform) {
  // Checked before sha256_prefix cuts out the part that goes into the file name. The older name
  // needs no such check, having no checksum in it.
  if (!is_sha256_hex(manifest.sha256)) {
    return std::unexpected(DesktopError::message(fmt::format(texts::kBadSha256, manifest.sha256)));
  }
  if (auto ok = check_split_name_parts(manifest, platform); !ok) return std::unexpected(ok.error());
  return server_releases_dir() / kind_name(kind) /
         fmt::format(texts::kSplitPackageName, kind_name(kind), platform_suffix(platform), manifest.version,
                     sha256_prefix(manifest.sha256));
}

std::expected<fs::path, DesktopError> older_split_package_cache_path(PackageKind kind,
                                                                     const ServerReleaseManifest& manifest,
                                                                     std::optional<std::string_view> platform) {
  if (auto ok = check_split_name_parts(manifest, platform); !ok) return std::unexpected(ok.error());
  return server_releases_dir() / kind_name(kind) /
         fmt::format(texts::kOlderSplitPackageName, kind_name(kind), platform_suffix(platform), manifest.version);
}

std::expected<std::string, DesktopError> sha256_file(const fs::path& path) {
  // The leading :: matters: without it the call would find this function itself and recurse.
  auto digest = ::orvane::sha256_file(path);
  if (!digest) return std::unexpected(DesktopError::io(digest.error()));
  return std::move(*digest);
}

// Hashes the whole file on every call. A missing file, a failed existence check and a read error
// all give false.
bool cached_package_verifies(const fs::path& path, std::string_view sha256) {
  std::error_code ec;
  if (!fs::exists(path, ec)) return false;
  auto digest = sha256_file(path);
  return digest && *digest == sha256;
}

std::optional<fs::path> dev_release_fallback_path() {
  auto setting = dev_release_package_setting();
  if (!setting) return std::nullopt;
  std::error_code ec;
  if (!fs::exists(*setting, ec)) return std::nullopt;
  return setting;
}

std::expected<DownloadTemp, DesktopError> create_download_temp(const fs::path& target) {
  // Everything before the last "." of the name, a unique part, then the
  // suffix every download in progress carries.
  std::string name = target.filename().string();
  // Keeps the dot: "app-1.2.zip" becomes "app-1.2.", followed by the unique part and the suffix. A
  // name without a dot is kept whole.
  if (const auto dot = name.rfind('.'); dot != std::string::npos) name.resize(dot + 1);
  const std::string suffix = std::string(".") + texts::kDownloadTempSuffix;
  // Placed in the target's own folder, so a later rename onto the target stays within one file
  // system. That folder must already exist.
  std::string tmpl = (target.parent_path() / (name + "XXXXXX" + suffix)).string();
  // The suffix length tells mkostemps where the six X end. It fills them in within `tmpl`, which
  // afterwards holds the real path.
  const int fd = ::mkostemps(tmpl.data(), static_cast<int>(suffix.size()), O_CLOEXEC);
  if (fd < 0) return std::unexpected(DesktopError::io(errno));
  return DownloadTemp{fs::path(tmpl), fd};
}

}  // namespace orvane::launch
