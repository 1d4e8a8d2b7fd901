/*
 * Reads and writes form-encoded queries and cuts a URL text around its query. Decoding splits the
 * raw text at its separators first and unescapes the parts afterwards, so an escaped "%26" or
 * "%3D" stays inside its name or value. Encoding escapes both characters, which lets such pairs
 * survive a round trip.
 */
#include "util/url_form.h"

#include "util/utf8.h"
#include "util/ascii.h"

namespace orvane {
namespace {

std::string decode_component(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < s.size() && hex_digit_value(s[i + 1]) >= 0 &&
               hex_digit_value(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_digit_value(s[i + 1]) * 16 + hex_digit_value(s[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  // Checked only after all escapes are decoded, because one character may span several of them:
  // "%C3%A9" is a single two-byte letter.
  return utf8_lossy(out);
}

}  // namespace

FormPairs form_decode(std::string_view query) {
  FormPairs pairs;
  size_t start = 0;
  // With "<=" the last round may start at the very end, as after "a=1&"; the empty piece found
  // there is dropped.
  while (start <= query.size()) {
    size_t end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    const std::string_view piece = query.substr(start, end - start);
    if (!piece.empty()) {
      const size_t eq = piece.find('=');
      if (eq == std::string_view::npos) {
        pairs.emplace_back(decode_component(piece), std::string());
      } else {
        pairs.emplace_back(decode_component(piece.substr(0, eq)), decode_component(piece.substr(eq + 1)));
      }
    }
    start = end + 1;
  }
  return pairs;
}

std::string form_encode_component(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
        c == '.' || c == '_') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    }
  }
  return out;
}

std::string form_encode(const FormPairs& pairs) {
  std::string out;
  for (const auto& [key, value] : pairs) {
    // Works as a test for the first pair because even an empty pair writes its "=".
    if (!out.empty()) out += '&';
    out += form_encode_component(key);
    out += '=';
    out += form_encode_component(value);
  }
  return out;
}

UrlQuerySplit split_url_query(std::string_view url) {
  UrlQuerySplit split;
  const size_t hash = url.find('#');
  // The fragment goes first, so a "?" behind the "#" is no query: "/a#b?c" has none.
  const std::string_view head = url.substr(0, hash);
  if (hash != std::string_view::npos) split.fragment = url.substr(hash);
  const size_t q = head.find('?');
  if (q == std::string_view::npos) {
    split.before = head;
    return split;
  }
  split.before = head.substr(0, q);
  split.query = head.substr(q + 1);
  split.has_query = true;
  return split;
}

}  // namespace orvane
