#pragma once
// The HTTP side of one SSH host list sync run: requests to a service's SSH
// host and login API under one base address, with the run's desktop token and
// session cookie, bounded in time and size, and failure texts that never
// carry the token.
//
// Threading: a ServiceClient belongs to one run on one thread; every request
// blocks that thread until its answer, its time-out, or the run's stop token
// (within about a second).
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "util/http_client.h"
#include "util/json.h"
#include "util/json_decode.h"

namespace orvane::sync {

// The bounds of a run. The defaults are the product's; tests shrink them.
struct SyncLimits {
  // One request, from connecting to its last body byte.
  std::chrono::milliseconds request_timeout{12000};
  long max_redirects = 3;
  int list_attempts = 20;
  std::chrono::milliseconds list_retry_wait{350};
  // An answer body beyond this is refused: the service's machine list and its
  // records are small, and the whole body is held in memory.
  uint64_t max_response_bytes = 8u << 20;
};

// The answer to one request whose head arrived.
struct ServiceAnswer {
  http::ResponseHead head;
  // The body, read only when the caller asked for it and the status is 2xx.
  std::string body;
  // Set when the body was asked for but could not be read whole (time-out,
  // too large, connection lost); a description without the token.
  std::optional<std::string> body_error;

  bool ok() const { return head.status >= 200 && head.status <= 299; }
};

// Why no answer arrived.
struct SendFailure {
  enum class Kind { kNoClient, kStopped, kTransport };
  Kind kind = Kind::kTransport;
  // "error sending request for url (<URL, token redacted>): <client's text>"
  std::string text;
};

struct ServiceRequest {
  std::string method = "GET";  // GET, POST or PATCH
  std::string url;
  std::optional<Json> json_body;  // sent with Content-Type application/json
  bool with_token = true;         // the X-Orvane-Desktop-Token header
  bool with_cookie = true;        // the session cookie, when the run holds one
  bool read_body = false;         // read the body of a 2xx answer
};

class ServiceClient {
 public:
  // `base` is the base address without trailing "/".
  ServiceClient(std::string base, std::string token, SyncLimits limits, std::stop_token stop);

  std::string list_url() const;              // also the create URL
  std::string host_url(std::string_view id) const;   // update
  std::string check_url(std::string_view id) const;  // reachability check
  std::string login_url() const;

  std::expected<ServiceAnswer, SendFailure> send(const ServiceRequest& request) const;

  // A request URL as texts show it: redact_url_for_log's rendering, and any
  // copy of the token it left (a base address with a fragment hides the
  // query from it) replaced as well.
  std::string shown_url(std::string_view url) const;

  const std::optional<std::string>& cookie() const { return cookie_; }
  void set_cookie(std::string cookie) { cookie_ = std::move(cookie); }
  const SyncLimits& limits() const { return limits_; }
  const std::stop_token& stop() const { return stop_; }
  bool stopped() const { return stop_.stop_requested(); }

 private:
  std::string base_;
  std::string token_;
  SyncLimits limits_;
  std::stop_token stop_;
  std::optional<std::string> cookie_;
};

// The session cookie of a login answer: of the Set-Cookie values in order
// (values with bytes outside visible ASCII and tab skipped), the part before
// the first ";", trimmed, of the first one that begins with "orvane_auth=".
std::optional<std::string> session_cookie(const http::ResponseHead& head);

// "HTTP status client error (401 Unauthorized) for url (<shown_url>)"; a
// 5xx status is called a server error.
std::string http_status_text(long status, std::string_view shown_url);

// "error decoding response body: <description>", the description cut to a
// few hundred bytes (a reader's description can quote the body).
std::string body_error_text(std::string_view description);

// Reads an answer body as JSON; fails with body_error_text of the body's
// read failure or of the JSON reader's description.
std::expected<Json, std::string> parse_json_body(const ServiceAnswer& answer);

// parse_json_body, then the value read as T.
template <class T>
std::expected<T, std::string> decode_body(const ServiceAnswer& answer) {
  auto doc = parse_json_body(answer);
  if (!doc) return std::unexpected(doc.error());
  auto value = decode_json<T>(*doc);
  if (!value) return std::unexpected(body_error_text(value.error()));
  return std::move(*value);
}

}  // namespace orvane::sync
