#pragma once
// Remote windows: desktop windows of their own that show the service's web
// pages. A window is known only by its label (the front end uses "remote-"
// and the profile id), so a second open with the same label points the
// existing window at the new address instead of making another one. Nothing
// is kept here: the Host finds windows by label, and they live until the
// user, return_to_manager or the end of the process closes them.
//
// What the pages of such a window may call is the capability table's
// business (src/manifest): labels "remote-*" on plain-http pages of
// 127.0.0.1, localhost or the release server, exactly desktop_download_url,
// write_desktop_log and return_to_manager.
#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/host.h"
#include "util/json.h"
#include "util/whatwg_url.h"

namespace orvane::launch {

// The argument `req` of open_remote_window: a JSON object with `url`
// (required), `label` and `title` (optional, null allowed), unknown keys
// ignored; or an array of the three values in that order.
struct RemoteWindowRequest {
  std::string url;
  std::optional<std::string> label;
  std::optional<std::string> title;

  static std::expected<RemoteWindowRequest, std::string> from_json_value(const Json& value);
};

// A text usable as a window label: ASCII letters, digits, "-" and "_" stay,
// every other character (one Unicode scalar value, so "ä" is one) becomes
// one "-". Nothing is trimmed or collapsed; an empty text gives "remote".
std::string sanitize_window_label(std::string_view text);

// The reload value: milliseconds since 1970-01-01T00:00:00 UTC, in decimal;
// "0" for a time before it.
std::string reload_value(std::chrono::system_clock::time_point now);

// How a URL from outside is written to desktop.log: the parsed URL through
// redact_url_for_log; a text that does not parse is redacted as written
// (less the tabs and line breaks the parser would drop), so a desktop_token
// value never reaches the log either way.
std::string url_for_log(std::string_view url);

// The body of open_remote_window: logs the call, checks the URL (absolute,
// http or https), adds the reload pair, then navigates and focuses the
// window of that label, or creates it (1280 x 860, at least 920 x 640) and
// asks for the focus. The error is the text the page receives.
//
// Thread: any, including several at once; the look-up and the creation of
// a window are done by one call at a time, so two calls with one label
// never race into two windows (or into a refused second creation).
std::expected<void, std::string> open_remote_window(Host& host, const RemoteWindowRequest& req);

}  // namespace orvane::launch
