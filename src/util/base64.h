#pragma once
// Base64 in the two alphabets the program speaks: standard with padding (file
// contents, thumbnails, terminal input) and URL-safe without padding (the
// desktop token).
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvane {

std::string base64_encode(std::span<const uint8_t> bytes);
std::string base64_encode(std::string_view bytes);
std::string base64_url_encode_no_pad(std::span<const uint8_t> bytes);

// Strict standard-alphabet decoding: padding required, no white space. The
// error text says what is wrong and where.
std::expected<std::vector<uint8_t>, std::string> base64_decode(std::string_view text);

// base64_decode that also refuses a last character with bits set that the
// padding leaves unused, so every byte string has exactly one accepted text.
std::expected<std::vector<uint8_t>, std::string> base64_decode_canonical(std::string_view text);

}  // namespace orvane
