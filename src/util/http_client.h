#pragma once
// The program's one HTTP client (libcurl): blocking requests over http and
// https only, for the release server's manifests and packages, the
// self-updater (GET) and the services' APIs (any method, with a body).
//
// Threading: each call is a transfer of its own on the calling thread; the
// callbacks run on that thread, inside the call, and never after it returns.
// Nothing waits forever: every request has a connect time-out, and either a
// whole-request time-out or a stall time-out (see RequestOptions).
//
// Redirects are followed up to a limit, and every redirect target must again
// be http (when allowed) or https; a redirect to any other scheme fails. A
// caller that must vet each target (an allow-list) gives `redirect_check`;
// one whose headers carry credentials gives them as `origin_headers`, which
// stay behind when a redirect leaves the first URL's origin.
//
// Nothing is sent when a header name is not an HTTP token, a header value
// holds a control character other than tab, or the URL holds a control
// character (a NUL would cut it short, CR and LF would split the request).
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvane::http {

struct RequestOptions {
  // false: https only.
  bool allow_plain_http = true;
  long max_redirects = 10;
  // The whole request, from connecting to the last byte of the body; zero for
  // none.
  std::chrono::milliseconds timeout{0};
  std::chrono::milliseconds connect_timeout{30000};
  // Given up when not a single byte arrives for this long; zero for never.
  // Meant for requests without a whole-request time-out (large downloads).
  std::chrono::milliseconds stall_timeout{0};
  // Extra request headers, sent as given (name, value).
  std::vector<std::pair<std::string, std::string>> headers;
  // Headers sent only to the origin (scheme, host and port) of the request's
  // URL: once a redirect leads to another origin they are left out, on that
  // hop and every later one.
  std::vector<std::pair<std::string, std::string>> origin_headers;
  // When set, each redirect target (absolute, as resolved against the URL
  // that answered with it) is passed here before anything is sent to it. The
  // answer is the URL to request instead (normally the target itself, or a
  // normalised form of it), or a refusal text, which fails the call with
  // kRedirectRefused. Called on the calling thread, inside the call.
  std::function<std::expected<std::string, std::string>(const std::string& target)> redirect_check;
  // When stop is requested, the transfer ends within about a second with
  // kAborted, whatever it is waiting for.
  std::stop_token stop;
};

// The status and length of the final answer (after redirects).
struct ResponseHead {
  long status = 0;
  // The standard phrase of the status ("Not Found"), else the server's own
  // (printable ASCII only), else empty.
  std::string reason;
  std::optional<uint64_t> content_length;
  // The header lines of the final answer in the order received: name as
  // sent, value without the blanks around it, bytes as the server sent them.
  std::vector<std::pair<std::string, std::string>> headers;
};

// The value of the first header named `name` (compared without regard to
// ASCII case), or nullopt.
std::optional<std::string> header_value(const ResponseHead& head, std::string_view name);

// The standard phrase of an HTTP status code ("Not Found"), empty for codes
// without one.
std::string_view standard_reason(long status);

// "404 Not Found", or "404" when there is no phrase.
std::string status_text(const ResponseHead& head);

struct Failure {
  enum class Kind {
    kNoClient,   // the HTTP library could not set up a transfer
    kBadUrl,     // not an absolute http/https URL (or http while https only)
    kTransport,  // connection, time-out, redirect limit or scheme, protocol
    kAborted,    // a callback asked to stop, or the stop token was requested
    kRedirectRefused,  // RequestOptions::redirect_check refused a target
    kBadHeader,  // a header name that is no token, or a value with a control character
  };
  Kind kind = Kind::kTransport;
  std::string text;  // libcurl's explanation; never holds the URL's user info
};

// Called once per request with the final answer's head, before its first body
// byte (or after the transfer when it has no body). Returning false stops the
// transfer: the body is not read and the call fails with kAborted.
using HeadCallback = std::function<bool(const ResponseHead&)>;
// Called for each piece of the final answer's body, in order, each at most
// 1 MiB, never empty. Returning false stops the transfer with kAborted. The
// sizes of the pieces are the transfer's progress.
using BodyCallback = std::function<bool(std::span<const char>)>;

// GET `url`, streaming the body into `on_body`. The result is the head of the
// final answer, whatever its status; the error says why no complete answer
// arrived. Bodies of followed redirects are not passed on.
std::expected<ResponseHead, Failure> get_streaming(const std::string& url, const RequestOptions& options,
                                                   const HeadCallback& on_head, const BodyCallback& on_body);

// What a request other than a plain GET sends besides its URL and headers.
struct Outgoing {
  // The method as sent, upper case: "GET", "POST", "PATCH", "PUT", "DELETE".
  std::string method = "GET";
  // Sent as given, with its Content-Length; nullopt sends no body (a POST
  // then sends an empty one). No Content-Type is added: give it in
  // RequestOptions::headers.
  std::optional<std::string> body;
};

// Like get_streaming, with any method and an optional body. A redirect is
// followed as browsers do: a 303 answer, and a 301 or 302 answer to a POST,
// with a GET without body; any other redirect repeats the method and body.
std::expected<ResponseHead, Failure> request_streaming(const std::string& url, const Outgoing& outgoing,
                                                       const RequestOptions& options, const HeadCallback& on_head,
                                                       const BodyCallback& on_body);

struct Response {
  ResponseHead head;
  std::string body;
};

// GET `url` into memory; for small documents. A body longer than
// `max_body_bytes` (zero: no limit) fails with kAborted.
std::expected<Response, Failure> get(const std::string& url, const RequestOptions& options,
                                     uint64_t max_body_bytes = 0);

// request_streaming into memory, with get's body limit.
std::expected<Response, Failure> request(const std::string& url, const Outgoing& outgoing,
                                         const RequestOptions& options, uint64_t max_body_bytes = 0);

// True when `url` starts with "http://" or "https://" (scheme in any case).
bool is_http_url(std::string_view url);
// True for "http://" addresses (scheme in any case).
bool is_plain_http(std::string_view url);

}  // namespace orvane::http
