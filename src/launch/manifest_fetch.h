#pragma once
// Release manifests from the release server, with the last good copy of each
// kept in the package cache and used when the server cannot be reached, but
// only while the package that copy names is in the cache with the SHA-256 it
// states.
//
//   manifest        request path                          cache file
//   legacy package  /server/latest.json                   server-releases/latest.json
//   app package     /server/app/latest.json               server-releases/app/latest.json
//   runtime package /server/runtime/latest-<platform>.json server-releases/runtime/latest.json
//
// Every call is blocking (one request of at most TransferLimits::
// manifest_timeout) and runs on the caller's thread; progress lines are
// emitted only, a few lines go to desktop.log. A manifest is fetched afresh
// on every call. Cache files are replaced whole (written beside and renamed),
// so fetches running at once never leave a torn file; a cache file that does
// not read counts as absent.
#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>

#include "core/desktop_error.h"
#include "core/host.h"
#include "launch/release_http.h"
#include "launch/release_manifest.h"

namespace orvane::launch {

// server-releases/latest.json
std::filesystem::path release_manifest_cache_path();
// server-releases/<kind>/latest.json
std::filesystem::path split_manifest_cache_path(PackageKind kind);

// The legacy package manifest from its cache file; nullopt on any failure
// (missing, unreadable, not a manifest).
std::optional<ServerReleaseManifest> load_cached_release_manifest();

// Fetches the legacy package manifest and refreshes its cache file; no
// fallback. Emits "检查远端安装包版本...". Errors: "获取远端安装包信息失败: "
// or "解析远端安装包信息失败: " with the client's text, "failed to build HTTP
// client: ...".
std::expected<ServerReleaseManifest, DesktopError> fetch_server_release_manifest(Host& host,
                                                                                 const TransferLimits& limits = {});

// The legacy package manifest from the release server or, when that fails,
// from the cache when its package is cached and verifies (emitting
// "更新服务暂不可用，使用缓存版本信息 <version>"). A cached manifest whose
// package does not verify gives "缓存安装包不可用"; no cached manifest gives
// the fetch error.
std::expected<ServerReleaseManifest, DesktopError> server_release_manifest(Host& host,
                                                                           const TransferLimits& limits = {});

// The app or runtime manifest from `manifest_url` (app_manifest_url(),
// runtime_manifest_url(platform)); refreshes the kind's cache file. When the
// fetch fails, the cached manifest of the kind is used if its package is in
// the cache under the current name (checksum in the name) or the older name,
// with `platform` naming runtime packages; otherwise the fetch error
// ("获取远端 <kind> 包信息失败: ...", "解析远端 <kind> 包信息失败: ...").
std::expected<ServerReleaseManifest, DesktopError> fetch_split_manifest(Host& host, PackageKind kind,
                                                                        std::string_view manifest_url,
                                                                        std::optional<std::string_view> platform,
                                                                        const TransferLimits& limits = {});

}  // namespace orvane::launch
