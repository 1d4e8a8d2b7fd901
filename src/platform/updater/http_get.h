#pragma once
// The self-updater's HTTP client: one GET into memory with libcurl, limited
// to http and https (https only unless plain http is allowed), with progress
// callbacks for the download of an update.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::updater {

struct HttpGetOptions {
  bool allow_plain_http = false;
  // Whole-request limit; zero means none (large downloads), in which case a
  // transfer that stalls for kStallSeconds is given up.
  std::chrono::milliseconds timeout{0};
  std::string accept;  // Accept header, empty for none
  // Called once before the first byte of a successful (2xx) answer's body,
  // with its length when the server gave it.
  std::function<void(std::optional<uint64_t>)> on_start;
  // Called for every received piece of a successful answer's body.
  std::function<void(size_t)> on_chunk;
};

struct HttpResponse {
  long status = 0;
  std::vector<uint8_t> body;
};

// True for "http://" addresses (case-insensitive scheme).
bool is_plain_http(std::string_view url);

// Follows up to five redirects, each within the allowed schemes. The error is
// a transport failure; any HTTP status is a response.
std::expected<HttpResponse, std::string> http_get(const std::string& url, const HttpGetOptions& options);

}  // namespace orvane::updater
