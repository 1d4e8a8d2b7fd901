#pragma once
// Downloads of service packages into the package cache (package_cache.h),
// each checked against its manifest's SHA-256.
//
// A download streams the answer to a temporary file of its own beside the
// cache file, hashing every piece as it is written, and renames the file
// over the cache file only when the digest equals the manifest's; on every
// failure the temporary file is removed, so no partial package is ever left
// under a final name and two downloads of one package never share a file.
// Only status 200 is accepted. Progress is emitted (not logged) after the
// first piece and then at most once per 25 MiB, as a percentage of the
// answer's length or else of the manifest's size.
//
// Blocking, on the caller's thread; each request ends within
// TransferLimits::download_timeout (180 s).
#include <expected>
#include <filesystem>
#include <string_view>

#include "core/desktop_error.h"
#include "core/host.h"
#include "launch/release_http.h"
#include "launch/release_manifest.h"

namespace orvane::launch {

// The full (legacy) package: the development package when
// dev_release_fallback_path() names one (at once, no request, no check);
// else the legacy manifest (from the release server, or the cached one when
// the server fails and its package is cached and verifies), and its package
// from the cache when it verifies there, or downloaded into the cache.
// Result: the path of the verified package.
std::expected<std::filesystem::path, DesktopError> download_server_release(Host& host,
                                                                           const TransferLimits& limits = {});

// The package of `manifest` at `target` (normally split_package_cache_path of
// the same manifest): kept when the file there verifies, else replaced by a
// download. `label` leads the texts ("app 包", "runtime 包", "本机 app 包").
// Result: `target`, holding the verified package. Errors: "下载 <label> 失败:
// ..." (request or status), "<label> 校验失败: expected <manifest>, got
// <computed>", I/O errors for local files (and for an answer cut short).
std::expected<std::filesystem::path, DesktopError> download_split_package(Host& host,
                                                                          const ServerReleaseManifest& manifest,
                                                                          const std::filesystem::path& target,
                                                                          std::string_view label,
                                                                          const TransferLimits& limits = {});

}  // namespace orvane::launch
