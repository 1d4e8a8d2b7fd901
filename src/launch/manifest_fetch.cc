/*
 * Fetches a release manifest over HTTP, keeps a copy on disk and falls back to that copy when the
 * fetch fails. fetch_and_cache is the path shared by the legacy and split manifests; it reports a
 * FetchFailure, and its callers turn that into their own message. The functions with a fallback
 * return a cached manifest only after the package file it describes has been hashed and matches.
 * Each successful fetch tries to replace the cache file, so the fallback works from the last copy
 * that could be written.
 */
#include "launch/manifest_fetch.h"

#include <fmt/format.h>

#include "core/desktop_log.h"
#include "launch/package_cache.h"
#include "launch/progress.h"
#include "launch/texts.h"
#include "util/atomic_file.h"
#include "util/file_read.h"

namespace orvane::launch {
namespace {

namespace fs = std::filesystem;

// A manifest is a few hundred bytes; anything this large is not one.
constexpr uint64_t kMaxManifestBytes = 1024 * 1024;
// What a user sees when the answer is not a manifest; the reader's own
// explanation stays out of the message.
constexpr char kDecodeError[] = "error decoding response body";

// Kept apart from DesktopError because the wording depends on which manifest was asked for. When
// `client` is set it wins: callers return it as it stands and ignore `parse` and `cause`.
struct FetchFailure {
  bool parse = false;  // an answer arrived but is not a manifest
  std::string cause;
  std::optional<DesktopError> client;  // the client could not be set up
};

// Stores the parsed manifest serialized again, not the bytes of the answer. The folder is created
// first because the first fetch may run before it exists.
void write_cache_file(const fs::path& path, const ServerReleaseManifest& manifest) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return;
  // Best effort: the fetched manifest is good whether or not it was kept.
  (void)write_file_atomic(path, serialize_release_manifest(manifest), 0600);
}

std::expected<ServerReleaseManifest, FetchFailure> fetch_and_cache(const std::string& url, const fs::path& cache_file,
                                                                   const TransferLimits& limits) {
  auto response = http::get(url, release_request_options(limits.manifest_timeout), kMaxManifestBytes);
  // When client_build_error yields no value, `client` stays empty and callers build their message
  // from the response error's text.
  if (!response) return std::unexpected(FetchFailure{false, response.error().text, client_build_error(response.error())});
  // Statuses from 400 to 599 fail before the body is looked at, so an error page is reported by
  // its status and not as a parse failure. Any other status goes on to the parser.
  if (response->head.status >= 400 && response->head.status <= 599) {
    return std::unexpected(FetchFailure{false, "HTTP status " + http::status_text(response->head), std::nullopt});
  }
  auto manifest = parse_release_manifest(response->body);
  if (!manifest) return std::unexpected(FetchFailure{true, kDecodeError, std::nullopt});
  // Written only after parsing succeeded, so an answer that is not a manifest leaves the previous
  // copy in place.
  write_cache_file(cache_file, *manifest);
  return std::move(*manifest);
}

std::optional<ServerReleaseManifest> load_manifest_file(const fs::path& path) {
  auto text = read_regular_file(path);
  // Two layers to check: the read can fail, or succeed without giving a text. Both count as no
  // manifest.
  if (!text || !*text) return std::nullopt;
  auto manifest = parse_release_manifest(**text);
  if (!manifest) return std::nullopt;
  return std::move(*manifest);
}

// Takes the path builder's result as it is, so a name the builder refused counts as not verified
// and the path is not touched.
bool verifies(const std::expected<fs::path, DesktopError>& path, std::string_view sha256) {
  return path && cached_package_verifies(*path, sha256);
}

}  // namespace

fs::path release_manifest_cache_path() { return server_releases_dir() / texts::kManifestCacheName; }

fs::path split_manifest_cache_path(PackageKind kind) {
  return server_releases_dir() / kind_name(kind) / texts::kManifestCacheName;
}

std::optional<ServerReleaseManifest> load_cached_release_manifest() {
  return load_manifest_file(release_manifest_cache_path());
}

std::expected<ServerReleaseManifest, DesktopError> fetch_server_release_manifest(Host& host,
                                                                                 const TransferLimits& limits) {
  const std::string url = release_manifest_url();
  desktop_log(fmt::format(texts::kLogFetchLegacy, redact_url_for_log(url)));
  emit_progress(host, texts::kCheckingLegacy);
  auto manifest = fetch_and_cache(url, release_manifest_cache_path(), limits);
  if (manifest) return std::move(*manifest);
  const FetchFailure& f = manifest.error();
  // Must come before the message is built: a client that could not be set up has its own error
  // text, and `cause` would present it as a failed fetch.
  if (f.client) return std::unexpected(*f.client);
  return std::unexpected(DesktopError::message(f.parse ? fmt::format(texts::kLegacyParseFailed, f.cause)
                                                       : fmt::format(texts::kLegacyFetchFailed, f.cause)));
}

std::expected<ServerReleaseManifest, DesktopError> server_release_manifest(Host& host, const TransferLimits& limits) {
  desktop_log(fmt::format(texts::kLogServerReleaseManifest, redact_url_for_log(release_manifest_url())));
  auto fetched = fetch_server_release_manifest(host, limits);
  if (fetched) return fetched;
  auto cached = load_cached_release_manifest();
  // `fetched` still holds the fetch error, which tells the user more than a missing cache file
  // would.
  if (!cached) return fetched;
  // From here on the fetch error is dropped: a cached manifest without a matching package is
  // reported as an unusable package. fetch_split_manifest keeps the fetch error in the same case.
  if (!verifies(legacy_package_cache_path(cached->version), cached->sha256)) {
    return std::unexpected(DesktopError::message(texts::kCachedPackageUnusable));
  }
  emit_progress(host, fmt::format(texts::kUsingCachedLegacyManifest, cached->version));
  return std::move(*cached);
}

std::expected<ServerReleaseManifest, DesktopError> fetch_split_manifest(Host& host, PackageKind kind,
                                                                        std::string_view manifest_url,
                                                                        std::optional<std::string_view> platform,
                                                                        const TransferLimits& limits) {
  const std::string_view name = kind_name(kind);
  const std::string url(manifest_url);
  desktop_log(fmt::format(texts::kLogFetchSplit, name, redact_url_for_log(url)));
  emit_progress(host, fmt::format(texts::kCheckingSplit, name));

  auto fetched = fetch_and_cache(url, split_manifest_cache_path(kind), limits);
  if (fetched) return std::move(*fetched);
  const FetchFailure& f = fetched.error();
  // Built before the cache is tried because each way out below needs it, either as the returned
  // error or as the logged reason for using the cache.
  const DesktopError fetch_error =
      f.client ? *f.client
               : DesktopError::message(f.parse ? fmt::format(texts::kSplitParseFailed, name, f.cause)
                                               : fmt::format(texts::kSplitFetchFailed, name, f.cause));

  // One cache file serves all platforms of a kind, so this copy may stem from a fetch for another
  // platform. It is used only if the file named for `platform` hashes to the checksum in the copy.
  auto cached = load_manifest_file(split_manifest_cache_path(kind));
  if (!cached) return std::unexpected(fetch_error);
  if (verifies(split_package_cache_path(kind, *cached, platform), cached->sha256)) {
    emit_progress(host, fmt::format(texts::kUsingCachedSplit, name, cached->version));
    desktop_log(fmt::format(texts::kLogSplitUsingCache, display_desktop_error(fetch_error)));
    return std::move(*cached);
  }
  // The older name carries no checksum, so the file may be a different build of the same version;
  // the hash decides.
  if (verifies(older_split_package_cache_path(kind, *cached, platform), cached->sha256)) {
    emit_progress(host, fmt::format(texts::kUsingOlderCachedSplit, name, cached->version));
    desktop_log(fmt::format(texts::kLogSplitUsingOlderCache, display_desktop_error(fetch_error)));
    return std::move(*cached);
  }
  return std::unexpected(fetch_error);
}

}  // namespace orvane::launch
