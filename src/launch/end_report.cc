/*
 * Splits a stream that arrives in arbitrary chunks at the first occurrence of the nonce: feed
 * passes on what precedes it, keeping back a tail that might be its start, and flush releases that
 * tail if the stream ends first.
 */
#include "launch/end_report.h"

#include <algorithm>
#include <charconv>
#include <utility>

namespace orvane::launch {

std::string EndReport::feed(std::string_view chunk) {
  if (nonce_seen_) {
    if (!status_ && after_nonce_.find('\n') == std::string::npos) after_nonce_ += chunk;
    parse_status();
    return {};
  }
  std::string text = std::exchange(held_, {});
  text += chunk;
  const size_t at = text.find(nonce_);
  if (at == std::string::npos) {
    // Hold back the longest end of the text that could begin the nonce.
    for (size_t k = std::min(nonce_.size() - 1, text.size()); k > 0; --k) {
      if (std::string_view(text).substr(text.size() - k) == std::string_view(nonce_).substr(0, k)) {
        // With nonce "abcd", the chunk "xxab" returns "xx" and holds "ab"; if "cz" follows, "abcz"
        // matches nothing and is returned whole.
        held_ = text.substr(text.size() - k);
        text.resize(text.size() - k);
        break;
      }
    }
    return text;
  }
  nonce_seen_ = true;
  after_nonce_ = text.substr(at + nonce_.size());
  text.resize(at);
  parse_status();
  return text;
}

void EndReport::parse_status() {
  if (status_) return;
  const size_t lf = after_nonce_.find('\n');
  if (lf == std::string::npos) return;
  std::string_view digits = std::string_view(after_nonce_).substr(0, lf);
  // " 0\n" gives 0, but " 0\r\n" leaves status_ empty for good, since feed stops appending once a
  // line feed is stored.
  if (!digits.starts_with(' ')) return;
  digits.remove_prefix(1);
  int value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec == std::errc() && end == digits.data() + digits.size() && !digits.empty()) status_ = value;
}

std::string EndReport::flush() {
  if (nonce_seen_) return {};
  return std::exchange(held_, {});
}

}  // namespace orvane::launch
