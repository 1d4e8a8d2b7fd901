#pragma once
// application/x-www-form-urlencoded reading and writing of URL queries.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvane {

using FormPairs = std::vector<std::pair<std::string, std::string>>;

// Splits at "&", drops empty pieces, splits each at its first "=", turns "+"
// into a blank and decodes percent escapes; invalid UTF-8 becomes U+FFFD.
FormPairs form_decode(std::string_view query);

// Letters, digits and "*-._" stay, a blank becomes "+", every other byte
// becomes %XX with upper-case hex digits.
std::string form_encode_component(std::string_view text);
std::string form_encode(const FormPairs& pairs);

// The query of an absolute URL text: the part after the first "?" and before
// the first "#" (empty view with has_query false when there is none).
struct UrlQuerySplit {
  std::string_view before;    // everything before "?"
  std::string_view query;     // without "?"
  std::string_view fragment;  // with its "#", or empty
  bool has_query = false;
};
UrlQuerySplit split_url_query(std::string_view url);

}  // namespace orvane
