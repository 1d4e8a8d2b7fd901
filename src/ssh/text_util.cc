/*
 * Trims white space from both ends of UTF-8 text, one sequence at a time, and applies that to the
 * last line of a probe's output. The results are views into the caller's text, so they must not
 * outlive it.
 */
#include "ssh/text_util.h"

#include <cstdint>

namespace orvane::ssh {
namespace {

bool is_white_space(uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Length of the (valid enough) UTF-8 sequence that starts with `lead`, 1 for
// anything that cannot start one.
size_t sequence_length(unsigned char lead) {
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  if (lead >= 0xE0) return lead <= 0xEF ? 3 : 1;
  if (lead >= 0xC2) return 2;
  return 1;
}

// Reads len bytes unchecked, so continuation_ok must have accepted the sequence first. E3 80 80
// gives 0x3000.
uint32_t decode_at(std::string_view s, size_t i, size_t len) {
  const auto b = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(s[i + k])); };
  switch (len) {
    case 2:
      return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3:
      return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    case 4:
      return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
    default:
      return b(0);
  }
}

bool continuation_ok(std::string_view s, size_t i, size_t len) {
  // Catches a sequence cut off by the end of the text before its missing bytes are read.
  if (i + len > s.size()) return false;
  for (size_t k = 1; k < len; ++k) {
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
  }
  return true;
}

}  // namespace

std::string_view trim_unicode(std::string_view text) {
  // Leading side: decode forwards.
  size_t start = 0;
  while (start < text.size()) {
    const size_t len = sequence_length(static_cast<unsigned char>(text[start]));
    if (!continuation_ok(text, start, len) || !is_white_space(decode_at(text, start, len))) break;
    start += len;
  }
  // Trailing side: find the start of the last sequence and decode it.
  size_t end = text.size();
  // Text that is all white space has start at its end already, so this loop is skipped and the
  // result is empty.
  while (end > start) {
    size_t lead = end - 1;
    while (lead > start && end - lead < 4 && (static_cast<unsigned char>(text[lead]) & 0xC0) == 0x80) --lead;
    const size_t len = sequence_length(static_cast<unsigned char>(text[lead]));
    // The sequence must end exactly at end: in a blank followed by a stray 0x80, lead stops at the
    // blank, whose length 1 falls short, so both stay.
    if (lead + len != end || !continuation_ok(text, lead, len) || !is_white_space(decode_at(text, lead, len))) break;
    end = lead;
  }
  return text.substr(start, end - start);
}

std::string_view home_from_probe_output(std::string_view output) {
  // "hi\n/home/u" leaves "/home/u"; output without a line end is kept whole.
  if (const size_t line_end = output.rfind('\n'); line_end != std::string_view::npos) output.remove_prefix(line_end + 1);
  return trim_unicode(output);
}

}  // namespace orvane::ssh
