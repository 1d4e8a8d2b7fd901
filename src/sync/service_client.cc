/*
 * Builds the service's URLs, sends blocking HTTP requests and turns answers and failures into
 * values and texts for the sync. A caller takes a URL from the client, fills a ServiceRequest and
 * hands it to send, which adds the token header, the cookie, the time limits and the redirect
 * rule. Once a head has arrived, send counts as successful whatever the status, so callers test
 * ok() themselves. Bodies then go through parse_json_body. The machine URLs carry the token in
 * their query, so a URL goes through shown_url before it appears in a text.
 */
#include "sync/service_client.h"

#include <fmt/format.h>

#include "core/desktop_log.h"
#include "core/texts.h"
#include "sync/texts.h"
#include "util/utf8.h"
#include "util/whatwg_url.h"
#include "util/ascii.h"

namespace orvane::sync {
namespace {

// A reader's description can quote the answer (a long unterminated string);
// error texts and log lines keep a readable head of it.
constexpr size_t kMaxDescriptionBytes = 300;

bool visible_ascii_or_tab(std::string_view value) {
  for (unsigned char c : value) {
    if (c != '\t' && (c < 32 || c > 126)) return false;
  }
  return true;
}

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool same_origin(const Url& a, const Url& b) { return a.scheme == b.scheme && a.host == b.host && a.port == b.port; }

// Redirects stay on the service: the desktop token travels in a header and
// the cookie with every hop, so a hop to another origin would hand them over.
std::function<std::expected<std::string, std::string>(const std::string&)> same_origin_only(const std::string& url) {
  // The request's URL is parsed once and kept in the closure, so each hop is compared with the
  // origin the request started from, not with the previous hop. If either URL does not parse, the
  // hop is refused. A hop from https to http on the same host is refused too, because the scheme
  // differs.
  return [origin = parse_url(url)](const std::string& target) -> std::expected<std::string, std::string> {
    auto next = parse_url(target);
    if (!origin || !next || !same_origin(*origin, *next)) {
      return std::unexpected(std::string(texts::kRedirectElsewhere));
    }
    return next->href();
  };
}

// "[json.exception.parse_error.101] parse error at ..." without the bracket.
std::string reader_text(std::string_view what) {
  // Only the bracketed prefix goes; a text without the closing "] " is kept whole.
  if (what.starts_with("[json.exception.")) {
    if (const size_t end = what.find("] "); end != std::string_view::npos) what.remove_prefix(end + 2);
  }
  return std::string(what);
}

}  // namespace

// cookie_ starts unset, so requests carry no cookie until set_cookie is called after a login.
ServiceClient::ServiceClient(std::string base, std::string token, SyncLimits limits, std::stop_token stop)
    : base_(std::move(base)), token_(std::move(token)), limits_(limits), stop_(std::move(stop)) {}

// The token and the id go in as they are: the service hands out the ids and
// the token is URL-safe base64.
std::string ServiceClient::list_url() const { return base_ + texts::kHostsPath + texts::kTokenQuery + token_; }

std::string ServiceClient::host_url(std::string_view id) const {
  return base_ + texts::kHostsPath + "/" + std::string(id) + texts::kTokenQuery + token_;
}

std::string ServiceClient::check_url(std::string_view id) const {
  return base_ + texts::kHostsPath + "/" + std::string(id) + "/check" + texts::kTokenQuery + token_;
}

std::string ServiceClient::login_url() const { return base_ + texts::kLoginPath; }

std::string ServiceClient::shown_url(std::string_view url) const {
  std::string shown = redact_url_for_log(url);
  // An empty token has to return here: find matches an empty string at once, so the loop below
  // would never end.
  if (token_.empty()) return shown;
  for (size_t at; (at = shown.find(token_)) != std::string::npos;) shown.replace(at, token_.size(), ::orvane::texts::kRedacted);
  return shown;
}

std::expected<ServiceAnswer, SendFailure> ServiceClient::send(const ServiceRequest& request) const {
  http::RequestOptions options;
  options.max_redirects = limits_.max_redirects;
  options.timeout = limits_.request_timeout;
  // Connecting gets the same bound as the whole request, so it can use up the full time but not
  // extend it.
  options.connect_timeout = limits_.request_timeout;
  options.stop = stop_;
  options.redirect_check = same_origin_only(request.url);
  if (request.with_token) options.headers.emplace_back(texts::kTokenHeader, token_);
  if (request.json_body) options.headers.emplace_back("Content-Type", "application/json");
  if (request.with_cookie && cookie_) options.headers.emplace_back("Cookie", *cookie_);

  http::Outgoing outgoing;
  outgoing.method = request.method;
  if (request.json_body) outgoing.body = request.json_body->dump();

  ServiceAnswer answer;
  bool have_head = false;
  bool too_large = false;
  auto done = http::request_streaming(
      request.url, outgoing, options,
      [&](const http::ResponseHead& head) {
        answer.head = head;
        have_head = true;
        return request.read_body && answer.ok();
      },
      [&](std::span<const char> piece) {
        // Tested before the append, so the held body never exceeds the limit; a body of exactly
        // max_response_bytes still passes. The too_large flag later tells this refusal from a
        // time-out or a lost connection.
        if (answer.body.size() + piece.size() > limits_.max_response_bytes) {
          too_large = true;
          return false;
        }
        answer.body.append(piece.data(), piece.size());
        return true;
      });
  // Tested before the result, so a stop wins even over an answer that arrived whole, and callers
  // see it as one kind of failure.
  if (stop_.stop_requested()) {
    return std::unexpected(SendFailure{SendFailure::Kind::kStopped, texts::kShuttingDown});
  }
  if (done) return answer;
  if (have_head) {
    // The head arrived: a body not asked for was left unread on purpose;
    // otherwise the body is what failed.
    if (!(request.read_body && answer.ok())) return answer;
    // The partial body is dropped so that no caller can take a truncated answer for a full one.
    answer.body.clear();
    answer.body_error = too_large ? fmt::format("response body is larger than {} bytes", limits_.max_response_bytes)
                                  : done.error().text;
    return answer;
  }
  // No head arrived. kNoClient stays a kind of its own because fetch_ssh_hosts gives up on it at
  // once but retries a transport failure.
  const auto kind = done.error().kind == http::Failure::Kind::kNoClient ? SendFailure::Kind::kNoClient
                                                                         : SendFailure::Kind::kTransport;
  return std::unexpected(
      SendFailure{kind, fmt::format(fmt::runtime(texts::kSendFailed), shown_url(request.url), done.error().text)});
}

std::optional<std::string> session_cookie(const http::ResponseHead& head) {
  for (const auto& [name, value] : head.headers) {
    if (!ascii_iequals(name, "set-cookie")) continue;
    if (!visible_ascii_or_tab(value)) continue;
    // The result keeps the name, ready to be sent back as a Cookie header: "orvane_auth=abc;
    // Path=/" gives "orvane_auth=abc".
    std::string_view pair = value;
    if (const size_t semicolon = pair.find(';'); semicolon != std::string_view::npos) pair = pair.substr(0, semicolon);
    pair = trim_ascii(pair);
    if (pair.starts_with(texts::kSessionCookieName)) return std::string(pair);
  }
  return std::nullopt;
}

std::string http_status_text(long status, std::string_view shown_url) {
  std::string status_text = std::to_string(status);
  const std::string_view reason = http::standard_reason(status);
  status_text += " ";
  status_text += reason.empty() ? std::string_view(texts::kUnknownStatus) : reason;
  // Every status outside 500 to 599 takes the 4xx wording. The format is picked at run time, hence
  // fmt::runtime.
  const char* format = status >= 500 && status <= 599 ? texts::kListStatus5xx : texts::kListStatus4xx;
  return fmt::format(fmt::runtime(format), status_text, shown_url);
}

std::string body_error_text(std::string_view description) {
  // The cut counts bytes and can split a multi-byte character, so utf8_lossy runs after it. A
  // description of exactly 300 bytes is kept whole and gets no ellipsis.
  std::string text(description.substr(0, kMaxDescriptionBytes));
  if (description.size() > kMaxDescriptionBytes) text += "…";
  return fmt::format(fmt::runtime(texts::kBodyFailed), utf8_lossy(text));
}

std::expected<Json, std::string> parse_json_body(const ServiceAnswer& answer) {
  // The read failure comes first: send has emptied the body by then, and the parser would only
  // complain about empty input.
  if (answer.body_error) return std::unexpected(body_error_text(*answer.body_error));
  auto value = parse_json_text(answer.body);
  if (!value) return std::unexpected(body_error_text(reader_text(value.error().message)));
  return std::move(*value);
}

}  // namespace orvane::sync
