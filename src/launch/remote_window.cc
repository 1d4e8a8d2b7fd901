#include "launch/remote_window.h"

#include <mutex>

#include "core/desktop_log.h"
#include "launch/remote_window_texts.h"
#include "ssh/text_util.h"
#include "util/json_decode.h"
#include "util/utf8.h"

namespace orvane::launch {
namespace {

const RecordSchema<RemoteWindowRequest>& request_schema() {
  static const RecordSchema<RemoteWindowRequest> schema = [] {
    RecordSchema<RemoteWindowRequest> s("RemoteWindowRequest");
    s.required("url", &RemoteWindowRequest::url)
        .optional("label", &RemoteWindowRequest::label)
        .optional("title", &RemoteWindowRequest::title);
    return s;
  }();
  return schema;
}

bool present_and_not_blank(const std::optional<std::string>& text) {
  return text.has_value() && !ssh::trim_unicode(*text).empty();
}

bool label_char(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// Windows are found by label and then created in two Host calls; this keeps
// another open_remote_window from slipping in between.
std::mutex& window_lookup_mutex() {
  static std::mutex mutex;
  return mutex;
}

}  // namespace

std::expected<RemoteWindowRequest, std::string> RemoteWindowRequest::from_json_value(const Json& value) {
  return request_schema().decode(value);
}

std::string sanitize_window_label(std::string_view text) {
  if (text.empty()) return window_texts::kDefaultLabel;
  // After the lossy conversion every character starts with a byte that is
  // not a UTF-8 continuation byte, so counting those counts characters.
  const std::string valid = utf8_lossy(text);
  std::string out;
  out.reserve(valid.size());
  for (unsigned char c : valid) {
    if ((c & 0xC0) == 0x80) continue;
    out += label_char(c) ? static_cast<char>(c) : '-';
  }
  return out;
}

std::string reload_value(std::chrono::system_clock::time_point now) {
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  return millis > 0 ? std::to_string(millis) : "0";
}

std::string url_for_log(std::string_view url) {
  if (auto parsed = parse_url(url)) return redact_url_for_log(parsed->href());
  std::string text;
  text.reserve(url.size());
  for (char c : url) {
    if (c != '\t' && c != '\n' && c != '\r') text += c;
  }
  return redact_url_for_log(text);
}

std::expected<void, std::string> open_remote_window(Host& host, const RemoteWindowRequest& req) {
  desktop_log(window_texts::kLogOpenRemoteWindow + url_for_log(req.url));

  auto url = parse_url(req.url);
  if (!url) return std::unexpected(window_texts::kBadRemoteUrl + url.error());
  if (url->scheme != "http" && url->scheme != "https") {
    return std::unexpected(std::string(window_texts::kRemoteSchemeRefused));
  }
  // A new address on every opening, so the webview loads the page again even
  // when the window already shows the same one.
  append_query_pair(*url, window_texts::kReloadKey, reload_value(std::chrono::system_clock::now()));
  const std::string target = url->href();

  const std::string label =
      present_and_not_blank(req.label) ? sanitize_window_label(*req.label) : window_texts::kDefaultLabel;
  const std::string title = present_and_not_blank(req.title) ? *req.title : window_texts::kDefaultTitle;

  std::lock_guard lock(window_lookup_mutex());
  if (host.has_window(label)) {
    // Title, size, visibility and the minimised state stay as they are.
    if (auto navigated = host.navigate_window(label, target); !navigated) {
      return std::unexpected(window_texts::kRemoteNavigateFailed + display_desktop_error(navigated.error()));
    }
    if (auto focused = host.focus_window(label); !focused) {
      return std::unexpected(window_texts::kRemoteFocusFailed + display_desktop_error(focused.error()));
    }
    return {};
  }
  WindowOptions options;
  options.label = label;
  options.url = target;
  options.title = title;
  options.width = window_texts::kWidth;
  options.height = window_texts::kHeight;
  options.min_width = window_texts::kMinWidth;
  options.min_height = window_texts::kMinHeight;
  if (auto opened = host.open_window(options); !opened) {
    return std::unexpected(window_texts::kRemoteCreateFailed + display_desktop_error(opened.error()));
  }
  // The new window normally has the focus already; asking again is harmless.
  (void)host.focus_window(label);
  return {};
}

}  // namespace orvane::launch
