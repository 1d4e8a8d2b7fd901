/*
 * Wraps OpenSSL's block coder and adds the strictness it lacks. base64_decode checks length,
 * padding and alphabet itself, so that errors can name an offset, and only then hands the text
 * over. The canonical variant runs that decoder first and then inspects the last symbol, and the
 * URL form rewrites the standard encoding.
 */
#include "util/base64.h"

#include <openssl/evp.h>

#include <fmt/format.h>

namespace orvane {
namespace {

bool is_standard_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// Expects a character that is_standard_char accepts; anything unlisted would come out as 63.
int standard_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  return c == '+' ? 62 : 63;
}

}  // namespace

std::string base64_encode(std::span<const uint8_t> bytes) {
  // Four characters for each started group of three bytes: 4 bytes give 8. EVP_EncodeBlock also
  // writes a closing NUL, which lands on the string's own terminator.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  if (bytes.empty()) return out;
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string base64_encode(std::string_view bytes) {
  return base64_encode(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

std::string base64_url_encode_no_pad(std::span<const uint8_t> bytes) {
  std::string s = base64_encode(bytes);
  while (!s.empty() && s.back() == '=') s.pop_back();
  for (char& c : s) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return s;
}

std::expected<std::vector<uint8_t>, std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::unexpected(fmt::format("Invalid input length {}", text.size()));
  size_t padding = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // "A===" fails at offset 1, too far from the end, and "AB=C" at offset 2, because a symbol
    // follows the padding.
    if (c == '=') {
      // Padding may only close the last quantum, at most two characters long.
      if (i + 2 < text.size() || (i + 1 < text.size() && text[i + 1] != '=')) {
        return std::unexpected(fmt::format("Invalid padding at offset {}", i));
      }
      ++padding;
      continue;
    }
    if (!is_standard_char(c)) {
      return std::unexpected(fmt::format("Invalid byte {}, offset {}.", static_cast<unsigned>(static_cast<unsigned char>(c)), i));
    }
  }
  std::vector<uint8_t> out(text.size() / 4 * 3);
  if (text.empty()) return out;
  const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0) return std::unexpected(std::string("Invalid base64 input"));
  // EVP_DecodeBlock counts padding as zero bytes: "TQ==" returns 3, and taking off 2 leaves the
  // one real byte.
  out.resize(static_cast<size_t>(n) - padding);
  return out;
}

std::expected<std::vector<uint8_t>, std::string> base64_decode_canonical(std::string_view text) {
  auto out = base64_decode(text);
  // Text without padding uses every bit of its last symbol, so there is nothing more to check.
  if (!out || text.empty() || text.back() != '=') return out;
  const size_t padding = text.ends_with("==") ? 2 : 1;
  const size_t last = text.size() - padding - 1;
  // Two padding characters leave 12 bits for one byte, so 4 are unused; one leaves 18 bits for two
  // bytes, so 2 are. "TQ==" passes (Q is 16), but "TR==" is refused (17 & 0x0F is 1).
  const int unused_mask = padding == 2 ? 0x0F : 0x03;
  if ((standard_value(text[last]) & unused_mask) != 0) {
    return std::unexpected(fmt::format("Invalid last symbol {}, offset {}.",
                                       static_cast<unsigned>(static_cast<unsigned char>(text[last])), last));
  }
  return out;
}

}  // namespace orvane
