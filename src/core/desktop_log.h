#pragma once
// desktop.log: one append-only text file in the app data directory, one line
// per event: "<UTC %Y-%m-%dT%H:%M:%SZ> <message>\n". Logging never fails
// towards its caller; a line that cannot be written is lost.
#include <filesystem>
#include <string>
#include <string_view>

namespace orvane {

// Appends one line with a single write (O_APPEND keeps lines of concurrent
// threads and processes apart). A CR or LF in `message` is written as "\r" or
// "\n", so one call is always one line. Safe from any thread.
void desktop_log(std::string_view message);

// The current UTC time as "%Y-%m-%dT%H:%M:%SZ".
std::string log_timestamp();

// The URL text with the values of the query keys `desktop_token` and `ticket`
// replaced by "<redacted>" (the query then re-encoded as form data). A URL
// without such a key comes back unchanged.
std::string redact_url_for_log(std::string_view url);

// `text` (a message that may quote outside text: an HTTP client's error, a
// script's output) with every http(s) URL in it passed through
// redact_url_for_log. A URL ends at white space, a quote or an angle bracket.
std::string redact_urls_in_text(std::string_view text);

// Body of the command `write_desktop_log`: logs "frontend <kind>: <message>"
// (desktop_log escapes the line breaks a page sends).
void write_desktop_log(std::string_view kind, std::string_view message);

// Body of the command `desktop_log_file`: the path of desktop.log as text.
std::string desktop_log_file();

std::filesystem::path desktop_log_path();

}  // namespace orvane
