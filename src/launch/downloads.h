#pragma once
// desktop_download_url: a page of the service asks the desktop to fetch one of
// the service's own file or archive downloads into the user's download folder.
//
// Threading: the command's body waits on a thread of the program's
// ThreadRegistry that runs download_url_to_file. The transfer is blocking
// code on that thread; its stop token (program shutdown) ends it within
// about a second, leaving the temporary file behind like any other failed
// download. Downloads running at the same time share nothing but the folder,
// and never a file (downloads_names.h).
//
// Only the service's download endpoints are fetched (download_url_allowed),
// and every redirect target is checked against the same rule before it is
// requested. The URL that is checked is the one requested: the parsed URL's
// text, not the caller's. No URL reaches desktop.log or an error text without
// its desktop_token value redacted.
#include <chrono>
#include <expected>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/command.h"
#include "core/desktop_error.h"
#include "core/saved_file.h"
#include "util/whatwg_url.h"

namespace orvane::launch {

// http or https; host 127.0.0.1, localhost or the release server's host;
// path exactly /api/orvane/fs/file or /api/orvane/fs/archive. Port, query,
// fragment and user information are not looked at.
bool download_url_allowed(const Url& url);

struct DownloadOptions {
  // The whole request, body included.
  std::chrono::milliseconds timeout{1'800'000};
  std::stop_token stop;
};

// Fetches `url` into the download folder (see the header comment). The name is
// `filename` (when given, even empty), else the answer's Content-Disposition
// name, else the URL's last path segment, made safe and free. The body is
// streamed into an exclusively created "<name>.part" and renamed into place
// without replacing anything. `download_id` (blank or absent: "-") marks every
// log line and is sent as X-Orvane-Download-Id. Errors are download_texts'.
std::expected<SavedFile, DesktopError> download_url_to_file(std::string_view url,
                                                            const std::optional<std::string>& filename,
                                                            const std::optional<std::string>& download_id,
                                                            const DownloadOptions& options = {});

// Adds desktop_download_url (asynchronous).
void register_download_commands(CommandTable& table);

}  // namespace orvane::launch
