#include "util/secret_stream.h"

#include <utility>

#include "util/utf8.h"

namespace orvane {
namespace {

// How many bytes at the end of `bytes` are the beginning of a UTF-8
// sequence that has not ended yet (0 to 3).
size_t unfinished_sequence_length(std::string_view bytes) {
  for (size_t k = 1; k <= 3 && k <= bytes.size(); ++k) {
    const auto fault = find_utf8_fault(bytes.substr(bytes.size() - k));
    if (fault && fault->valid_up_to == 0 && !fault->error_len) return k;
  }
  return 0;
}

}  // namespace

void SecretStream::feed(std::string_view bytes, std::string& out) {
  if (bytes.empty()) return;
  std::string joined;
  if (!carry_.empty()) {
    joined = std::exchange(carry_, std::string()) + std::string(bytes);
    bytes = joined;
  }
  const size_t keep = unfinished_sequence_length(bytes);
  const std::string_view body = bytes.substr(0, bytes.size() - keep);
  carry_.assign(bytes.substr(bytes.size() - keep));
  // Most reads are valid UTF-8 and begin nothing held: blanked in place.
  const bool valid = is_valid_utf8(body);
  if (held_.empty() && valid) {
    held_.assign(body.substr(secrets_.redact_settled(body, replacement_, out)));
    return;
  }
  if (valid) {
    held_.append(body);
  } else {
    held_ += utf8_lossy(body);
  }
  held_.erase(0, secrets_.redact_settled(held_, replacement_, out));
}

void SecretStream::finish(std::string& out) {
  held_ += utf8_lossy(std::exchange(carry_, std::string()));
  out += secrets_.redact(std::exchange(held_, std::string()), replacement_);
}

}  // namespace orvane
