#include "sync/sync_api.h"

#include <fmt/format.h>

#include <algorithm>
#include <span>

#include "core/desktop_log.h"
#include "sync/sync_api_base.h"
#include "sync/texts.h"
#include "util/base64.h"
#include "util/http_client.h"
#include "util/json_repeated_keys.h"
#include "util/json_sorted.h"
#include "util/try.h"
#include "util/utf8.h"
#include "util/ascii.h"

namespace orvane::sync {
namespace {

std::string upper_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

bool has_line_break_or_nul(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

Json body_value(const std::string& body) {
  if (body.empty()) return nullptr;
  // Text nested too deep is taken as not JSON: the answer goes back to the
  // page as JSON again, and writing it would recurse as deep.
  if (auto parsed = parse_json_text(body)) {
    // Objects go back to the page with their keys in ascending order, as
    // every generic JSON value of the program, not in the server's order.
    return sorted_json(std::move(*parsed));
  }
  Json raw = Json::object();
  raw["raw"] = utf8_lossy(body);
  return raw;
}

std::string authed_text(const SyncApiCall& call) { return call.access_token ? "true" : "false"; }

// The trimmed token when it is worth sending.
std::optional<std::string> bearer_token(const SyncApiCall& call) {
  if (!call.access_token) return std::nullopt;
  const std::string_view token = trim(*call.access_token);
  if (token.empty()) return std::nullopt;
  return std::string(token);
}

struct Answer {
  http::ResponseHead head;
  std::string body;
};

// Why no whole answer arrived.
struct ExchangeFailure {
  enum class Kind { kNoClient, kSend, kRead };
  Kind kind;
  std::string text;
};

std::string too_large_text(uint64_t cap) { return fmt::format(fmt::runtime(texts::kBodyTooLarge), cap); }

// Sends one request and reads the answer whole, at most `cap` bytes of body.
// A failure before the head arrived is a sending failure; after it, a
// reading failure.
std::expected<Answer, ExchangeFailure> exchange(const std::string& url, const http::Outgoing& outgoing,
                                                const http::RequestOptions& options, uint64_t cap) {
  Answer answer;
  bool have_head = false;
  bool too_large = false;
  auto done = http::request_streaming(
      url, outgoing, options,
      [&](const http::ResponseHead& head) {
        have_head = true;
        answer.head = head;
        // A declared length over the cap is refused before any of it arrives.
        too_large = head.content_length && *head.content_length > cap;
        return !too_large;
      },
      [&](std::span<const char> piece) {
        if (answer.body.size() + piece.size() > cap) {
          too_large = true;
          return false;
        }
        answer.body.append(piece.data(), piece.size());
        return true;
      });
  if (done) {
    answer.head = std::move(*done);
    return answer;
  }
  if (too_large) return std::unexpected(ExchangeFailure{ExchangeFailure::Kind::kRead, too_large_text(cap)});
  const http::Failure& failure = done.error();
  if (failure.kind == http::Failure::Kind::kNoClient) {
    return std::unexpected(ExchangeFailure{ExchangeFailure::Kind::kNoClient, failure.text});
  }
  const auto kind = have_head ? ExchangeFailure::Kind::kRead : ExchangeFailure::Kind::kSend;
  return std::unexpected(ExchangeFailure{kind, failure.text});
}

std::string failure_text(const ExchangeFailure& failure, const char* read_prefix) {
  switch (failure.kind) {
    case ExchangeFailure::Kind::kNoClient: return texts::kBuildClientFailed + failure.text;
    case ExchangeFailure::Kind::kSend: return texts::kSyncServerUnreachable + failure.text;
    case ExchangeFailure::Kind::kRead: break;
  }
  return read_prefix + failure.text;
}

// Checks that libcurl would otherwise get wrong in a dangerous way are made
// by the HTTP client; these two name the argument, so the text says which
// one was refused without quoting it.
std::optional<std::string> refuse_control_characters(const SyncApiCall& call, const std::optional<std::string>& token) {
  if (has_line_break_or_nul(call.path)) return std::string(texts::kSyncServerUnreachable) + texts::kBadPathCharacter;
  if (token && has_line_break_or_nul(*token)) {
    return std::string(texts::kSyncServerUnreachable) + texts::kBadTokenCharacter;
  }
  return std::nullopt;
}

http::RequestOptions base_options(std::chrono::milliseconds timeout, const SyncApiLimits& limits,
                                  std::stop_token stop) {
  http::RequestOptions options;
  options.stop = std::move(stop);
  options.allow_plain_http = true;
  options.max_redirects = limits.max_redirects;
  options.timeout = timeout;
  options.connect_timeout = timeout;
  return options;
}

// What both commands do first: the path check (nothing logged on refusal),
// the URL, the upper-cased method, and the first log line.
struct CallTarget {
  std::string url;
  std::string method;
  std::string shown;  // the URL as desktop.log shows it
};

std::expected<CallTarget, std::string> start_call(const std::string& base, const SyncApiCall& call,
                                                  const char* log_format) {
  if (call.path.empty() || call.path.front() != '/') return std::unexpected(std::string(texts::kPathMustStartWithSlash));
  CallTarget target{base + call.path, upper_ascii(call.method), {}};
  target.shown = sync_url_for_log(base, target.url);
  desktop_log(fmt::format(fmt::runtime(log_format), sync_url_for_log(base, target.method), target.shown,
                          authed_text(call)));
  return target;
}

}  // namespace

std::expected<Json, std::string> sync_api_request(const std::string& base, const SyncApiCall& call,
                                                  const SyncApiLimits& limits, std::stop_token stop) {
  ORV_TRY(target, start_call(base, call, texts::kSyncApiRequestLog));
  const auto& [url, method, shown] = target;

  if (method != "GET" && method != "POST" && method != "PUT" && method != "DELETE") {
    return std::unexpected(texts::kUnsupportedMethod + utf8_lossy(method));
  }
  const std::optional<std::string> token = bearer_token(call);
  if (auto refused = refuse_control_characters(call, token)) return std::unexpected(*refused);

  http::RequestOptions options = base_options(limits.request_timeout, limits, std::move(stop));
  options.headers.emplace_back("Accept", "application/json");
  // The credentials and whatever the caller adds stay with the sync server.
  if (token) options.origin_headers.emplace_back("Authorization", "Bearer " + *token);
  bool caller_content_type = false;
  for (const auto& [name, value] : call.headers) {
    if (ascii_iequals(name, "authorization")) continue;
    caller_content_type = caller_content_type || ascii_iequals(name, "content-type");
    options.origin_headers.emplace_back(name, value);
  }

  http::Outgoing outgoing;
  outgoing.method = method;
  if (call.body && !call.body->is_null()) {
    // Sent with its keys in ascending order, whatever order the page used.
    outgoing.body = sorted_json(*call.body).dump(-1, ' ', false, Json::error_handler_t::replace);
    if (!caller_content_type) options.headers.emplace_back("Content-Type", "application/json");
  }

  auto answer = exchange(url, outgoing, options, limits.max_response_bytes);
  if (!answer) return std::unexpected(failure_text(answer.error(), texts::kReadResponseBodyFailed));
  desktop_log(fmt::format(fmt::runtime(texts::kSyncApiRequestDoneLog), answer->head.status, shown));

  Json result = Json::object();
  result["status"] = static_cast<uint16_t>(answer->head.status);
  result["body"] = body_value(answer->body);
  return result;
}

std::expected<Json, std::string> sync_api_download(const std::string& base, const SyncApiCall& call,
                                                   const SyncApiLimits& limits, std::stop_token stop) {
  ORV_TRY(target, start_call(base, call, texts::kSyncApiDownloadLog));
  const auto& [url, method, shown] = target;

  if (method != "GET") return std::unexpected(texts::kDownloadGetOnly + utf8_lossy(method));
  const std::optional<std::string> token = bearer_token(call);
  if (auto refused = refuse_control_characters(call, token)) return std::unexpected(*refused);

  http::RequestOptions options = base_options(limits.download_timeout, limits, std::move(stop));
  if (token) options.origin_headers.emplace_back("Authorization", "Bearer " + *token);

  auto answer = exchange(url, http::Outgoing{}, options, limits.max_download_bytes);
  if (!answer) return std::unexpected(failure_text(answer.error(), texts::kReadBodyFailed));

  Json headers = Json::object();
  const auto printable = [](std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) {
      const auto byte = static_cast<unsigned char>(c);
      return c == '\t' || (byte >= 32 && byte <= 126);
    });
  };
  for (const auto& [name, value] : answer->head.headers) {
    // A name is a token on the wire; one that is not is dropped with its value.
    if (!printable(value) || !printable(name)) continue;
    headers[ascii_lower(name)] = value;
  }
  desktop_log(fmt::format(fmt::runtime(texts::kSyncApiDownloadDoneLog), answer->head.status, shown,
                          answer->body.size()));

  // Every member is in place before the base64 text goes in: a JSON object
  // copies its values whenever it grows, and that text is megabytes. The
  // raw bytes go as soon as they are encoded.
  Json result = {{"status", static_cast<uint16_t>(answer->head.status)}, {"body_b64", nullptr}, {"headers", nullptr}};
  result["headers"] = std::move(headers);
  result["body_b64"] = base64_encode(std::string_view(answer->body));
  std::string().swap(answer->body);
  return result;
}

}  // namespace orvane::sync
