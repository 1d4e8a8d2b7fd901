#pragma once
// The sync API client: one JSON call or one download from the web product's
// sync API, on behalf of the front end. Thin on purpose: the base address is
// fixed here, the path and the method are checked, the standard headers are
// added, one line is logged before and one after the call, and the answer's
// status is passed back whatever it is (a 4xx or 5xx answer is a result, not
// an error).
//
// Threading: each call builds its own HTTP transfer and blocks the calling
// thread until the answer is read whole, its time-out passes (30 s for a
// request, 60 s for a download, all hops of a redirect together) or `stop` is
// requested (within about a second, failing as a call the server never
// answered); calls share nothing and may run in parallel, so the commands
// run beside the serial worker (CommandKind::Parallel).
//
// What never leaves the sync server's origin: the bearer token and the
// caller's headers are dropped when a redirect leads to another origin.
// What never reaches desktop.log or an error text: the access token, the
// caller's headers, bodies, and the invite code of a redeem path.
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "util/json.h"

namespace orvane::sync {

// The bounds of one call. The defaults are the product's; tests shrink them.
struct SyncApiLimits {
  std::chrono::milliseconds request_timeout{30000};
  std::chrono::milliseconds download_timeout{60000};
  long max_redirects = 10;
  // Answers are held in memory whole (a download's also as base64 beside
  // it), so a larger one is refused rather than read: the API's JSON answers
  // are small, catalog bundles a few megabytes.
  uint64_t max_response_bytes = 16u << 20;
  uint64_t max_download_bytes = 64u << 20;
};

struct SyncApiCall {
  std::string method;  // any letter case
  std::string path;    // below the base, starting with "/"
  std::optional<Json> body;  // nullopt or JSON null: no body
  // Present (even blank) marks the call as authed in the log; sent as a
  // bearer token when not blank after trimming.
  std::optional<std::string> access_token;
  // Extra headers in the caller's order; "authorization" in any case is
  // dropped.
  std::vector<std::pair<std::string, std::string>> headers;
};

// One JSON call: the result is {"status", "body"} with the body read as JSON
// (null when empty, {"raw": text} when not JSON). `base` is the text the path
// is appended to (sync_api_base() in the program). Errors are the display
// texts of the command.
std::expected<Json, std::string> sync_api_request(const std::string& base, const SyncApiCall& call,
                                                  const SyncApiLimits& limits = {}, std::stop_token stop = {});

// One GET of raw bytes: the result is {"status", "body_b64", "headers"}, the
// headers by lower-cased name (the last of a repeated name; values holding
// bytes outside visible ASCII and tab left out). `call.body` and
// `call.headers` are not used.
std::expected<Json, std::string> sync_api_download(const std::string& base, const SyncApiCall& call,
                                                   const SyncApiLimits& limits = {}, std::stop_token stop = {});

}  // namespace orvane::sync
