#pragma once
// Absolute URLs read by the WHATWG URL rules, the way the webview and
// browsers read them: "HTTP://Example.COM:80/a/../b" is
// "http://example.com/b". Commands parse a URL from outside with parse_url,
// work on the record, and hand on its href(), so what they check is exactly
// what the webview or the desktop's handler will load.
//
// Only absolute URLs are read (there is no base URL). A text that is not one
// fails with a short English reason from url_texts.h ("relative URL without
// a base", "invalid port number", ...), which commands put behind their own
// prefix. Pure functions; safe from any thread.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane {

struct Url {
  std::string scheme;    // lower case, without ":"
  std::string username;  // percent-encoded as written in the URL
  std::string password;
  // The host as the URL writes it ("example.com", "127.0.0.1", "[::1]");
  // empty for "file:///x"; absent when the URL has no "//" authority.
  std::optional<std::string> host;
  // Absent when none is given or it is the scheme's default (80 for http).
  std::optional<uint16_t> port;
  // "mailto:a@b" and the like have one opaque path text instead of segments.
  bool has_opaque_path = false;
  std::string opaque_path;
  std::vector<std::string> path;  // segments, percent-encoded
  std::optional<std::string> query;     // without "?"
  std::optional<std::string> fragment;  // without "#"

  // The URL's text: scheme, authority, path, "?" query, "#" fragment.
  std::string href() const;
  // The path as written in href(): "/a/b", the opaque path, or "".
  std::string path_text() const;
  bool special() const;
};

// http, https, ws, wss, ftp and file: the schemes whose URLs always have a
// host (file: possibly empty) and a path of segments.
bool is_special_scheme(std::string_view scheme);

std::expected<Url, std::string> parse_url(std::string_view input);

// Adds name=value to the query in form encoding. The query's text so far
// stays as it is; "&" joins when it is not empty; a URL without a query
// gets one. An existing pair of the same name is kept.
void append_query_pair(Url& url, std::string_view name, std::string_view value);

// "%41" becomes "A"; a "%" not followed by two hex digits stays.
std::string percent_decode(std::string_view text);

}  // namespace orvane
