#include "util/utf8.h"

#include <locale.h>
#include <wctype.h>

#include <cstdint>
#include <cstring>

namespace orvane {
namespace {

// Examines the sequence starting at s[i]. Returns its length when it is
// valid; otherwise 0, with `broken` set to the length of its longest valid
// prefix (at least 1), which becomes one replacement character, as the
// "maximal subpart" rule of Unicode says.
size_t valid_sequence_length(std::string_view s, size_t i, size_t* broken = nullptr) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = byte(i);
  if (broken) *broken = 1;
  if (c < 0x80) return 1;
  size_t len;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (size_t k = 1; k < len; ++k) {
    const bool in_range = i + k < s.size() && (k == 1 ? byte(i + k) >= lo && byte(i + k) <= hi
                                                      : byte(i + k) >= 0x80 && byte(i + k) <= 0xBF);
    if (!in_range) {
      if (broken) *broken = k;
      return 0;
    }
  }
  return len;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  for (size_t i = 0; i < bytes.size();) {
    // Runs of ASCII, most of the text checked, eight bytes at a time.
    if (uint64_t word = 0; i + 8 <= bytes.size()) {
      std::memcpy(&word, bytes.data() + i, 8);
      if ((word & 0x8080808080808080u) == 0) {
        i += 8;
        continue;
      }
    }
    const size_t n = valid_sequence_length(bytes, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string_view utf8_prefix(std::string_view bytes, size_t max_bytes) {
  if (bytes.size() <= max_bytes) return bytes;
  const auto continuation = [&](size_t k) { return (static_cast<unsigned char>(bytes[k]) & 0xC0) == 0x80; };
  // The first byte left out must start a character: step back over at most
  // three continuation bytes to the one that starts it.
  size_t cut = max_bytes;
  for (int i = 0; i < 3 && cut > 0 && continuation(cut); ++i) --cut;
  if (continuation(cut)) cut = max_bytes;
  return bytes.substr(0, cut);
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size();) {
    size_t broken = 1;
    const size_t n = valid_sequence_length(bytes, i, &broken);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      i += broken;
    } else {
      out.append(bytes.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::optional<Utf8Fault> find_utf8_fault(std::string_view bytes) {
  for (size_t i = 0; i < bytes.size();) {
    size_t broken = 1;
    const size_t n = valid_sequence_length(bytes, i, &broken);
    if (n == 0) {
      // A valid lead byte whose sequence the text cuts short is incomplete.
      const auto lead = static_cast<unsigned char>(bytes[i]);
      const bool valid_lead = lead >= 0xC2 && lead <= 0xF4;
      if (valid_lead && i + broken >= bytes.size()) return Utf8Fault{i, std::nullopt};
      return Utf8Fault{i, broken};
    }
    i += n;
  }
  return std::nullopt;
}

namespace {

// The process's "C" locale maps ASCII only; case mapping beyond it needs a
// UTF-8 character type.
locale_t utf8_ctype() {
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return loc;
}

void append_code_point(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

char32_t decode_valid(std::string_view s, size_t i, size_t n) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  if (n == 1) return byte(0);
  char32_t c = byte(0) & (n == 2 ? 0x1F : n == 3 ? 0x0F : 0x07);
  for (size_t k = 1; k < n; ++k) c = (c << 6) | (byte(k) & 0x3F);
  return c;
}

}  // namespace

std::string utf8_lower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const locale_t loc = utf8_ctype();
  for (size_t i = 0; i < text.size();) {
    const size_t n = valid_sequence_length(text, i);
    if (n == 0) {
      out += text[i++];
      continue;
    }
    const char32_t c = decode_valid(text, i, n);
    if (c < 0x80) {
      out += static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
    } else if (loc == static_cast<locale_t>(0)) {
      out.append(text.substr(i, n));
    } else {
      append_code_point(out, static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), loc)));
    }
    i += n;
  }
  return out;
}

}  // namespace orvane
