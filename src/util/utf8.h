#pragma once
// UTF-8 checks and lossy conversion (invalid sequences become U+FFFD).
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace orvane {

bool is_valid_utf8(std::string_view bytes);
std::string utf8_lossy(std::string_view bytes);

// Where a text stops being valid UTF-8: the number of valid bytes before the
// fault, and the length of the bad sequence (its longest valid prefix, at
// least 1), or nullopt when the text merely ends inside a sequence.
struct Utf8Fault {
  size_t valid_up_to = 0;
  std::optional<size_t> error_len;
};
std::optional<Utf8Fault> find_utf8_fault(std::string_view bytes);

// The longest start of `bytes` of at most `max_bytes` that does not end
// inside a UTF-8 sequence (a cut name then still shows whole characters).
// Where the bytes at the cut are no UTF-8, they are cut at `max_bytes`.
std::string_view utf8_prefix(std::string_view bytes, size_t max_bytes);

// Lower-cases every code point (the C.UTF-8 locale's simple mapping; ASCII
// alone when the system has no such locale). Bytes that are not valid UTF-8
// are kept as they are. Safe from any thread.
std::string utf8_lower(std::string_view text);

}  // namespace orvane
