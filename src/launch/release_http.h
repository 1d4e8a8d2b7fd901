#pragma once
// How deployment talks to the release server: its addresses (from the
// ORVANE_DEV_RELEASE_SERVER setting) and the HTTP requests for manifests and
// packages. Both ask for a fresh answer ("cache-control" and "pragma" set to
// "no-cache"), follow at most 10 redirects within http and https, and end
// within a whole-request time-out: 30 s for a manifest, 180 s for a package.
#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/desktop_error.h"
#include "util/http_client.h"

namespace orvane::launch {

// The time-outs of release server requests. Callers use the defaults; tests
// shorten them to show that a stalled server ends in an error.
struct TransferLimits {
  std::chrono::milliseconds manifest_timeout{30'000};
  std::chrono::milliseconds download_timeout{180'000};
};

// "http://<release server>/server/latest.json", ".../server/app/latest.json".
std::string release_manifest_url();
std::string app_manifest_url();
// ".../server/runtime/latest-<platform>.json"; fails when the platform is not
// a safe name part (it also names cached runtime packages).
std::expected<std::string, DesktopError> runtime_manifest_url(std::string_view platform);

// The options of one release server request with this whole-request time-out.
http::RequestOptions release_request_options(std::chrono::milliseconds timeout);

// The error of a request that failed before any answer because the HTTP
// client could not be set up ("failed to build HTTP client: ..."); nullopt
// for every other failure.
std::optional<DesktopError> client_build_error(const http::Failure& failure);

}  // namespace orvane::launch
