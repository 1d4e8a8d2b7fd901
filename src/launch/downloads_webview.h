#pragma once
// Downloads that a page in a remote window starts itself (a link with
// "download", a blob the page saves): the platform host asks here where the
// file goes, and reports here when it has finished. The file lands in the
// user's download folder under download_file_name's rules and a name that
// is free; nothing is refused (a page's own exports are blob: and data:
// URLs, which no allow-list of the service's endpoints would pass).
//
// Called on whatever thread the platform delivers download events on; blocks
// only for the folder lookup, its creation and the name search.
#include <filesystem>
#include <optional>
#include <string_view>

namespace orvane::launch {

// Where a webview download goes: the folder joined with a free name made from
// `suggested_name` (the webview's suggestion or the proposed destination's
// file name; may be empty), else the last non-empty segment of the URL's
// path, else "orvane-dev-download". The file is created empty and exclusively
// before this returns, so two downloads never get one name: the host must let
// the webview write over it (WebKit: allow-overwrite for exactly this path).
// nullopt (keep the webview's own choice) when there is no download folder or
// it cannot be created. Logs "remote download requested ..." with the
// redacted URL and `proposed_destination` ("-" when empty), and the override.
std::optional<std::filesystem::path> webview_download_requested(std::string_view url,
                                                                std::string_view suggested_name,
                                                                std::string_view proposed_destination);

// Logs "remote download finished ..." (redacted URL, the final path or "-",
// success). After a failed download, the file that webview_download_requested
// made for it is removed again, empty or with part of the body in it.
void webview_download_finished(std::string_view url, const std::optional<std::filesystem::path>& path,
                               bool success);

// The suffix of the file the webview writes a download's body into before it
// renames it to the destination (WebKit's own naming).
inline constexpr char kWebviewPartSuffix[] = ".wkdownload";

// Called once the event loop has ended and the webview's processes are gone:
// removes the file of every download that never reported its end (the
// program was closed while it ran, and the webview's cancellation did not
// arrive before the loop ended), and the webview's own partial file beside
// it, so no partial body stays behind.
void webview_downloads_end_unfinished();

}  // namespace orvane::launch
