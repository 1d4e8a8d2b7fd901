/*
 * Turns base64 text into bytes, or into an error text naming one fault. Whole quads go through a
 * plain loop; the last quad, or the characters left over, goes through a second loop that also
 * handles padding. Both look symbols up in one table, and the order of the checks decides which
 * error a text with several faults gets.
 */
#include "ssh/terminal_input.h"

#include <array>

#include <fmt/format.h>

namespace orvane::ssh {
namespace {

// Symbol values stop at 63, so this cannot clash with one. '=' maps to it too, which refuses
// padding in the earlier quads.
constexpr uint8_t kInvalid = 0xFF;

constexpr std::array<uint8_t, 256> make_table() {
  std::array<uint8_t, 256> t{};
  for (auto& v : t) v = kInvalid;
  const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (uint8_t i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = i;
  return t;
}
constexpr std::array<uint8_t, 256> kTable = make_table();

std::string invalid_symbol(size_t offset, unsigned char byte) {
  return fmt::format("Invalid symbol {}, offset {}.", byte, offset);
}

}  // namespace

std::expected<std::vector<uint8_t>, std::string> decode_terminal_input(std::string_view text) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const size_t rem = text.size() % 4;
  // A lone trailing character that is no symbol (a line end, say) is named
  // before anything else.
  if (rem == 1 && byte(text.size() - 1) != '=' && kTable[byte(text.size() - 1)] == kInvalid) {
    return std::unexpected(invalid_symbol(text.size() - 1, byte(text.size() - 1)));
  }
  // Whole quads before the last one (which may carry padding).
  size_t body = text.size() - rem;
  // 8 characters give body 4, and 6 also give 4 with two left over.
  if (rem == 0) body = body >= 4 ? body - 4 : 0;

  std::vector<uint8_t> out;
  out.reserve(text.size() / 4 * 3 + 3);
  for (size_t q = 0; q < body; q += 4) {
    uint32_t n = 0;
    for (size_t k = 0; k < 4; ++k) {
      const uint8_t v = kTable[byte(q + k)];
      if (v == kInvalid) return std::unexpected(invalid_symbol(q + k, byte(q + k)));
      n = (n << 6) | v;
    }
    // "TWFu" gives 19, 22, 5, 46, so n is 0x4D616E and the bytes are 4D 61 6E.
    out.push_back(static_cast<uint8_t>(n >> 16));
    out.push_back(static_cast<uint8_t>(n >> 8));
    out.push_back(static_cast<uint8_t>(n));
  }

  // The last, possibly padded, quad.
  uint8_t morsels[4] = {0, 0, 0, 0};
  size_t morsel_count = 0, padding = 0, first_padding = 0;
  unsigned char last_symbol = 0;
  for (size_t i = body; i < text.size(); ++i) {
    const size_t k = i - body;
    const unsigned char b = byte(i);
    if (b == '=') {
      if (k < 2) return std::unexpected(invalid_symbol(i, b));
      if (padding == 0) first_padding = k;
      ++padding;
      continue;
    }
    // A symbol after padding is blamed on the first '=': "QQ=A" reports offset 2.
    if (padding > 0) return std::unexpected(invalid_symbol(body + first_padding, '='));
    last_symbol = b;
    const uint8_t v = kTable[b];
    if (v == kInvalid) return std::unexpected(invalid_symbol(i, b));
    morsels[morsel_count++] = v;
  }
  if (!text.empty() && morsel_count < 2) {
    return std::unexpected(fmt::format("Invalid input length: {}", body + morsel_count));
  }
  // "QQ" stops here, "QQ==" passes, and so does empty text.
  if ((padding + morsel_count) % 4 != 0) return std::unexpected(std::string("Invalid padding"));

  const size_t tail_bytes = morsel_count * 6 / 8;
  const uint32_t n = (uint32_t{morsels[0]} << 26) | (uint32_t{morsels[1]} << 20) | (uint32_t{morsels[2]} << 14) |
                     (uint32_t{morsels[3]} << 8);
  // Covers the bits below the decoded bytes. "QQ==" gives n 0x41000000 and passes with mask
  // 0x00FFFFFF; "QR==" gives 0x41100000 and is refused.
  const uint32_t unused_mask = tail_bytes == 0 ? ~0u : (~0u >> (tail_bytes * 8));
  if ((n & unused_mask) != 0) {
    return std::unexpected(fmt::format("Invalid last symbol {}, offset {}.", last_symbol, body + morsel_count - 1));
  }
  for (size_t i = 0; i < tail_bytes; ++i) out.push_back(static_cast<uint8_t>(n >> (24 - 8 * i)));
  return out;
}

}  // namespace orvane::ssh
