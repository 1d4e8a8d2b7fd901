#pragma once
// How the self-updater asks its endpoints: through the program's HTTP client,
// following at most five redirects (each again within the allowed schemes),
// 30 s to connect, and either a whole-request limit (the manifest check) or,
// for a download of unknown duration, a 60 s limit without any byte.
#include <chrono>
#include <string>

#include "platform/updater/updater.h"
#include "util/http_client.h"

namespace orvane::updater {

inline constexpr long kUpdateMaxRedirects = 5;
inline constexpr std::chrono::seconds kUpdateConnectTimeout{30};
inline constexpr std::chrono::seconds kUpdateStallTimeout{60};

// `timeout` zero: no whole-request limit, the stall limit instead.
inline http::RequestOptions update_request_options(const UpdaterConfig& config, std::chrono::milliseconds timeout,
                                                   std::string accept) {
  http::RequestOptions options;
  options.allow_plain_http = config.allow_plain_http;
  options.max_redirects = kUpdateMaxRedirects;
  options.connect_timeout = kUpdateConnectTimeout;
  options.timeout = timeout;
  if (timeout.count() == 0) options.stall_timeout = kUpdateStallTimeout;
  options.headers.emplace_back("Accept", std::move(accept));
  return options;
}

}  // namespace orvane::updater
