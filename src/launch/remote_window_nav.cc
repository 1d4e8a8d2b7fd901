/*
 * Carries out the commands that move the main window, come back to it or hand an address to the
 * desktop. Each call is logged before its checks, so a refused one still leaves a line in
 * desktop.log. The Host receives addresses in parsed form, while log lines and events carry the
 * redacted form.
 */
#include "launch/remote_window_nav.h"

#include <filesystem>
#include <system_error>

#include "core/desktop_log.h"
#include "launch/remote_window.h"
#include "launch/remote_window_texts.h"
#include "ssh/text_util.h"
#include "util/whatwg_url.h"

namespace orvane::launch {
namespace {

constexpr char kDesktopLogEvent[] = "desktop-log";

// Resolves symlinks and ".." in the part of the path that exists, so a file not yet created can
// still be compared; on an error the path is compared as given.
std::filesystem::path canonical_or_self(const std::filesystem::path& path) {
  std::error_code ec;
  auto canonical = std::filesystem::weakly_canonical(path, ec);
  return ec ? path : canonical;
}

// The front end opens the log as "file://" followed by its path.
bool names_desktop_log(const Url& url) {
  if (url.host != std::optional<std::string>("")) return false;
  const std::filesystem::path path = percent_decode(url.path_text());
  return canonical_or_self(path) == canonical_or_self(desktop_log_path());
}

bool may_open_outside(const Url& url) {
  if (url.scheme == "http" || url.scheme == "https" || url.scheme == "mailto" || url.scheme == "tel") return true;
  return url.scheme == "file" && names_desktop_log(url);
}

}  // namespace

std::expected<void, DesktopError> navigate_app_url(Host& host, std::string_view url) {
  desktop_log(window_texts::kLogNavigateAppUrl + url_for_log(url));
  if (!host.has_window(window_texts::kMainLabel)) {
    return std::unexpected(DesktopError::message(window_texts::kMainWindowNotFound));
  }
  auto parsed = parse_url(url);
  if (!parsed) return std::unexpected(DesktopError::message(window_texts::kInvalidUrl + parsed.error()));
  const std::string target = parsed->href();
  // The Host needs the full address, so the redacted copy is kept apart for the log lines and the
  // event below.
  const std::string shown = redact_url_for_log(target);
  if (auto navigated = host.navigate_window(window_texts::kMainLabel, target); !navigated) {
    desktop_log(window_texts::kLogNavigateFailed + shown + ": " + display_desktop_error(navigated.error()));
    return std::unexpected(navigated.error());
  }
  desktop_log(window_texts::kLogNavigateDispatched + shown);
  host.emit(kDesktopLogEvent, Json(window_texts::kOpening + shown));
  return {};
}

std::expected<void, DesktopError> return_to_manager(Host& host, const std::optional<std::string>& label,
                                                    std::string_view current) {
  desktop_log(window_texts::kLogReturnToManager + (label ? *label : std::string("-")) + window_texts::kLogCurrent +
              std::string(current));
  // With current "remote-a", a label of "  " gives the target "remote-a", and " remote-b " gives
  // "remote-b".
  const std::string_view trimmed = label ? ssh::trim_unicode(*label) : std::string_view();
  const std::string target = trimmed.empty() ? std::string(current) : std::string(trimmed);
  // The result is dropped so that a window that fails to close does not keep the main window from
  // coming forward.
  if (target != window_texts::kMainLabel && host.has_window(target)) (void)host.close_window(target);
  if (!host.has_window(window_texts::kMainLabel)) {
    return std::unexpected(DesktopError::message(window_texts::kMainWindowNotFound));
  }
  (void)host.unhide_window(window_texts::kMainLabel);
  (void)host.focus_window(window_texts::kMainLabel);
  host.emit(kDesktopLogEvent, Json(window_texts::kReturnedToManager));
  return {};
}

std::expected<void, DesktopError> open_external_url(Host& host, std::string_view url) {
  desktop_log(window_texts::kLogOpenExternalUrl + url_for_log(url));
  auto parsed = parse_url(url);
  if (!parsed) return std::unexpected(DesktopError::message(window_texts::kOpenUrlFailed + parsed.error()));
  if (!may_open_outside(*parsed)) {
    return std::unexpected(
        DesktopError::message(std::string(window_texts::kOpenUrlFailed) + window_texts::kOpenUrlRefused));
  }
  // Passes on the parsed form, the same one may_open_outside judged, rather than the caller's
  // text.
  if (auto opened = host.open_external(parsed->href()); !opened) {
    return std::unexpected(
        DesktopError::message(window_texts::kOpenUrlFailed + display_desktop_error(opened.error())));
  }
  return {};
}

}  // namespace orvane::launch
