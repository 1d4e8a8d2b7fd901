/*
 * Splits page addresses and address patterns into scheme, host and port, and compares them part by
 * part. Both sides go through the same lowering and port normalisation, so matching is plain
 * string equality. Text that does not fit the expected form yields nullopt rather than a partial
 * result.
 */
#include "manifest/url_pattern.h"

#include <algorithm>
#include <cctype>

namespace orvane {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

bool all_digits(std::string_view s) {
  return std::ranges::all_of(s, [](unsigned char c) { return std::isdigit(c) != 0; });
}

bool valid_scheme(std::string_view s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s.front()))) return false;
  return std::ranges::all_of(s, [](unsigned char c) { return std::isalnum(c) || c == '+' || c == '-' || c == '.'; });
}

// Default ports are written as no port, as a URL parser normalises them.
std::string normalised_port(std::string_view scheme, std::string_view port) {
  if ((scheme == "http" && port == "80") || (scheme == "https" && port == "443")) return {};
  // Leading zeros go but the last digit stays, so 08080 becomes 8080 and 000 becomes 0.
  std::string_view digits = port;
  while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
  return std::string(digits);
}

}  // namespace

std::optional<PageUrl> parse_page_url(std::string_view url) {
  const auto colon = url.find(':');
  if (colon == std::string_view::npos || !valid_scheme(url.substr(0, colon))) return std::nullopt;
  PageUrl out;
  out.scheme = lower(url.substr(0, colon));
  std::string_view rest = url.substr(colon + 1);
  // An address such as about:blank ends here with only its scheme set; has_authority stays false,
  // so no pattern can match it.
  if (!rest.starts_with("//")) return out;
  rest.remove_prefix(2);
  out.has_authority = true;
  // A backslash ends the authority too, as URL parsers treat it like a slash for http and https.
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#\\"));
  // The last @ separates the user information, so in a@b@c the host is c.
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    out.has_userinfo = true;
    authority.remove_prefix(at + 1);
  }
  std::string_view host = authority;
  std::string_view port;
  const auto bracket = authority.rfind(']');
  const auto port_colon = authority.rfind(':');
  // A colon inside brackets belongs to an IPv6 address: [::1] has no port, while [::1]:8080 splits
  // at the colon after the bracket. An empty port passes the digit check and means none given.
  if (port_colon != std::string_view::npos && (bracket == std::string_view::npos || port_colon > bracket)) {
    host = authority.substr(0, port_colon);
    port = authority.substr(port_colon + 1);
    if (!all_digits(port)) return std::nullopt;
  }
  out.host = lower(host);
  out.port = normalised_port(out.scheme, port);
  return out;
}

std::optional<UrlPattern> UrlPattern::compile(std::string_view pattern) {
  const auto sep = pattern.find("://");
  if (sep == std::string_view::npos || !valid_scheme(pattern.substr(0, sep))) return std::nullopt;
  UrlPattern p;
  p.text_ = std::string(pattern);
  p.scheme_ = lower(pattern.substr(0, sep));
  std::string_view rest = pattern.substr(sep + 3);
  // One trailing slash is dropped; any other path, a query, a fragment or user information refuses
  // the pattern.
  if (rest.ends_with('/')) rest.remove_suffix(1);
  if (rest.find_first_of("/?#@") != std::string_view::npos) return std::nullopt;
  const auto colon = rest.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  p.host_ = lower(rest.substr(0, colon));
  const std::string_view port = rest.substr(colon + 1);
  if (p.host_.empty() || p.host_.find('*') != std::string::npos) return std::nullopt;
  if (port == "*") {
    p.port_ = "*";
  } else if (!port.empty() && all_digits(port)) {
    // With https, port 443 is stored as empty, so the pattern matches the address written with or
    // without :443.
    p.port_ = normalised_port(p.scheme_, port);
  } else {
    return std::nullopt;
  }
  return p;
}

bool UrlPattern::matches(const PageUrl& url) const {
  if (!url.has_authority || url.scheme != scheme_ || url.host != host_) return false;
  return port_ == "*" || url.port == port_;
}

}  // namespace orvane
