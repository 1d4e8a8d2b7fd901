/*
 * Builds the release server's addresses and request options and singles out one kind of HTTP
 * failure; nothing here sends a request.
 */
#include "launch/release_http.h"

#include <fmt/format.h>

#include "core/settings.h"
#include "launch/release_manifest.h"
#include "launch/texts.h"

namespace orvane::launch {
namespace {

constexpr long kMaxRedirects = 10;

}  // namespace

std::string release_manifest_url() { return release_server_base() + texts::kLegacyManifestPath; }

std::string app_manifest_url() { return release_server_base() + texts::kAppManifestPath; }

std::expected<std::string, DesktopError> runtime_manifest_url(std::string_view platform) {
  // The platform goes into the last path segment, so a value such as "a/b" is refused before an
  // address exists.
  if (!is_safe_name_part(platform)) {
    return std::unexpected(DesktopError::message(fmt::format(texts::kUnsafePlatform, platform)));
  }
  return fmt::format("{}{}/latest-{}.json", release_server_base(), texts::kRuntimeManifestBase, platform);
}

http::RequestOptions release_request_options(std::chrono::milliseconds timeout) {
  http::RequestOptions options;
  options.allow_plain_http = true;
  options.max_redirects = kMaxRedirects;
  options.timeout = timeout;
  // Connecting may not outlast the whole request: the default connect time-out stays unless
  // `timeout` is shorter, so a 50 ms request gets at most 50 ms to connect.
  options.connect_timeout = std::min<std::chrono::milliseconds>(options.connect_timeout, timeout);
  options.headers = {{"cache-control", "no-cache"}, {"pragma", "no-cache"}};
  return options;
}

std::optional<DesktopError> client_build_error(const http::Failure& failure) {
  if (failure.kind != http::Failure::Kind::kNoClient) return std::nullopt;
  return DesktopError::message(fmt::format(texts::kBuildClientFailed, failure.text));
}

}  // namespace orvane::launch
