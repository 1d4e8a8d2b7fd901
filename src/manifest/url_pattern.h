#pragma once
// Page addresses as the capability table sees them: a small absolute-URL
// splitter and the remote address patterns ("http://127.0.0.1:*").
#include <optional>
#include <string>
#include <string_view>

namespace orvane {

struct PageUrl {
  std::string scheme;  // lower case
  std::string host;    // lower case; empty for URLs without an authority
  std::string port;    // digits as written, empty when none was given
  bool has_authority = false;
  bool has_userinfo = false;
};

// Splits scheme, authority and port of an absolute URL; path, query and
// fragment are not needed by any pattern. nullopt for text that is not an
// absolute URL or whose port is not a number.
std::optional<PageUrl> parse_page_url(std::string_view url);

// A remote address pattern of the form "<scheme>://<host>:<port or *>" with
// no path (or only "/"), so it matches any path, query and fragment.
class UrlPattern {
 public:
  // nullopt when the text is not of that form.
  static std::optional<UrlPattern> compile(std::string_view pattern);

  bool matches(const PageUrl& url) const;
  const std::string& text() const { return text_; }

 private:
  std::string text_;
  std::string scheme_;
  std::string host_;
  std::string port_;  // "*" for any port
};

}  // namespace orvane
