#pragma once
// The host part of a URL by the WHATWG URL rules: bracketed IPv6 addresses,
// IPv4 addresses in every form browsers accept ("0x7f.1" is 127.0.0.1),
// domains (percent-decoded, lower-cased, international names turned into
// their ASCII form) and the opaque hosts of schemes without special rules.
// Pure functions; safe from any thread.
#include <expected>
#include <string>
#include <string_view>

namespace orvane {

// `input` is the host text as written between "//" (and any user info) and
// the port. `special` is true for http, https, ws, wss, ftp and file, whose
// hosts are domains or addresses; other schemes keep an opaque host.
// Returns the host as a URL writes it ("example.com", "127.0.0.1", "[::1]",
// "xn--bcher-kva.de"), or one of url_texts' errors.
std::expected<std::string, std::string> parse_url_host(std::string_view input, bool special);

}  // namespace orvane
