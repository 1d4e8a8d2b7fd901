#pragma once
// Decoding of the terminal's keystrokes as the front end sends them: standard
// base64 with canonical "=" padding and zero trailing bits.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::ssh {

// The decoded bytes, or the reason in the decoder's words: "Invalid symbol
// <byte>, offset <n>.", "Invalid input length: <n>", "Invalid last symbol
// <byte>, offset <n>." or "Invalid padding".
std::expected<std::vector<uint8_t>, std::string> decode_terminal_input(std::string_view text);

}  // namespace orvane::ssh
