/*
 * Turns the host text of a URL into its normal written form or an error text. Brackets lead to the
 * IPv6 parser and serialiser, and a non-special host is only checked and percent-encoded. A
 * special host is percent-decoded, repaired as UTF-8 and mapped to ASCII label by label, and is
 * then read as IPv4 if its last label is a number. The helpers report failure as an empty
 * optional, and parse_url_host chooses the message.
 */
#include "util/url_host.h"

#include <idn2.h>

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "util/url_texts.h"
#include "util/utf8.h"
#include "util/whatwg_url.h"
#include "util/ascii.h"

namespace orvane {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";
constexpr char kUpperHexDigits[] = "0123456789ABCDEF";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Characters no host may hold (the "forbidden host code points").
bool forbidden_in_host(unsigned char c) {
  switch (c) {
    case 0x00: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<': case '>':
    case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

// A domain may not hold those, control characters, "%" or DEL either.
bool forbidden_in_domain(unsigned char c) { return forbidden_in_host(c) || c < 0x20 || c == '%' || c == 0x7f; }

// ---- IPv6 ------------------------------------------------------------------

using Ipv6 = std::array<uint16_t, 8>;

// Fills `address` from the left, with `piece` as the next index to write. `compress` is the index
// just after the one zero piece that "::" stands for at least; the pieces written from there on
// move to the right end once the text is read.
std::optional<Ipv6> parse_ipv6(std::string_view in) {
  Ipv6 address{};
  size_t piece = 0;
  std::optional<size_t> compress;
  size_t p = 0;
  // Gives -1 past the end, which no byte can equal, so looking ahead needs no separate length
  // check.
  const auto at = [&](size_t i) -> int { return i < in.size() ? static_cast<unsigned char>(in[i]) : -1; };

  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    compress = ++piece;
  }
  while (at(p) != -1) {
    // Eight pieces are already filled and text is left over.
    if (piece == 8) return std::nullopt;
    if (at(p) == ':') {
      if (compress) return std::nullopt;
      ++p;
      compress = ++piece;
      continue;
    }
    uint32_t value = 0;
    size_t length = 0;
    while (length < 4 && at(p) != -1 && hex_digit_value(static_cast<char>(at(p))) >= 0) {
      value = value * 16 + static_cast<uint32_t>(hex_digit_value(static_cast<char>(at(p))));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      // An IPv4 address in the last 32 bits ("::ffff:127.0.0.1").
      if (length == 0) return std::nullopt;
      // The digits were read as hexadecimal; step back to read them again as decimal.
      p -= length;
      // The IPv4 part fills two pieces, so it can start at index 6 at the latest.
      if (piece > 6) return std::nullopt;
      int numbers_seen = 0;
      while (at(p) != -1) {
        std::optional<uint32_t> v4_piece;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return std::nullopt;
          }
        }
        if (at(p) == -1 || !is_digit(static_cast<char>(at(p)))) return std::nullopt;
        while (at(p) != -1 && is_digit(static_cast<char>(at(p)))) {
          const uint32_t number = static_cast<uint32_t>(at(p) - '0');
          if (!v4_piece) {
            v4_piece = number;
          } else if (*v4_piece == 0) {
            return std::nullopt;  // no leading zeros
          } else {
            v4_piece = *v4_piece * 10 + number;
          }
          if (*v4_piece > 255) return std::nullopt;
          ++p;
        }
        // Two numbers share one piece: 127 and then 0 give 127 * 0x100 + 0 = 0x7f00. The index
        // therefore moves on after the second and the fourth number only.
        address[piece] = static_cast<uint16_t>(address[piece] * 0x100 + *v4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    }
    if (at(p) == ':') {
      ++p;
      // A single colon may not end the address: "1:" fails, while "1::" takes its second colon in
      // the next round.
      if (at(p) == -1) return std::nullopt;
    } else if (at(p) != -1) {
      return std::nullopt;
    }
    address[piece] = static_cast<uint16_t>(value);
    ++piece;
  }
  // Swaps the pieces behind "::" to the end, last one first. "1::2" leaves 1, 0, 2 with `compress`
  // 2 and `piece` 3, so one swap of indexes 7 and 2 gives 1:0:0:0:0:0:0:2.
  if (compress) {
    size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  return address;
}

std::string hex(uint32_t v) {
  // The loop below would write nothing for zero.
  if (v == 0) return "0";
  std::string out;
  while (v > 0) {
    out.insert(out.begin(), kHexDigits[v & 0xf]);
    v >>= 4;
  }
  return out;
}

// Lower-case hexadecimal pieces, the first longest run of two or more zero
// pieces written as "::".
std::string serialise_ipv6(const Ipv6& a) {
  std::optional<size_t> compress;
  // Starting at 1 keeps a lone zero piece from being shortened, and the strict comparison below
  // keeps the first of equally long runs.
  size_t best = 1;
  for (size_t i = 0; i < 8;) {
    if (a[i] != 0) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < 8 && a[j] == 0) ++j;
    if (j - i > best) {
      best = j - i;
      compress = i;
    }
    i = j;
  }
  std::string out = "[";
  bool ignore_zero = false;
  for (size_t i = 0; i < 8; ++i) {
    if (ignore_zero && a[i] == 0) continue;
    ignore_zero = false;
    if (compress == i) {
      // The piece before the run has already written one colon, so only a run at the very start
      // needs both.
      out += i == 0 ? "::" : ":";
      ignore_zero = true;
      continue;
    }
    out += hex(a[i]);
    if (i != 7) out += ':';
  }
  return out + "]";
}

// ---- IPv4 ------------------------------------------------------------------

// One dot-separated number in decimal, octal ("0" prefix) or hexadecimal
// ("0x" prefix). Values beyond 2^32 are kept saturated: they only ever fail.
std::optional<uint64_t> parse_ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    radix = 16;
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    radix = 8;
    s.remove_prefix(1);
  }
  // A bare "0x" counts as zero.
  if (s.empty()) return 0;
  uint64_t value = 0;
  for (char c : s) {
    const int d = hex_digit_value(c);
    if (d < 0 || d >= radix) return std::nullopt;
    value = value * static_cast<uint64_t>(radix) + static_cast<uint64_t>(d);
    // The cap lies above every limit parse_ipv4 checks, and one more step from it still fits 64
    // bits, so a long number cannot wrap round to a small one.
    if (value > (uint64_t{1} << 40)) value = uint64_t{1} << 40;
  }
  return value;
}

// Returns at least one part, even for an empty text, so callers may use back() without a check.
// "a." gives "a" and an empty part.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    const size_t dot = s.find('.', start);
    parts.push_back(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

// True when the last label is a number, so the whole host must be an IPv4
// address ("1.2.3.4", "0x7f.1", but not "1.2.3.example").
bool ends_in_a_number(std::string_view domain) {
  auto parts = split_dots(domain);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  // Digits alone are enough, even if they are no valid number: "09" is bad octal, yet it makes the
  // host a failed IPv4 address, not a domain.
  if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
  return parse_ipv4_number(last).has_value();
}

std::optional<std::string> parse_ipv4(std::string_view domain) {
  auto parts = split_dots(domain);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<uint64_t> numbers;
  for (auto part : parts) {
    auto n = parse_ipv4_number(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  // The last number fills all the bytes that the earlier ones leave. "127.1" has two numbers, so
  // the last must stay below 2^24, and 127 << 24 plus 1 gives 127.0.0.1.
  if (numbers.back() >= (uint64_t{1} << (8 * (5 - numbers.size())))) return std::nullopt;
  uint64_t ipv4 = numbers.back();
  for (size_t i = 0; i + 1 < numbers.size(); ++i) ipv4 += numbers[i] << (8 * (3 - i));
  return std::to_string((ipv4 >> 24) & 0xff) + "." + std::to_string((ipv4 >> 16) & 0xff) + "." +
         std::to_string((ipv4 >> 8) & 0xff) + "." + std::to_string(ipv4 & 0xff);
}

// ---- Domains ---------------------------------------------------------------

bool is_ascii(std::string_view s) {
  for (unsigned char c : s) {
    if (c >= 0x80) return false;
  }
  return true;
}

bool has_punycode_label(std::string_view s) {
  for (auto label : split_dots(s)) {
    if (label.size() >= 4 && ascii_lower(label[0]) == 'x' && ascii_lower(label[1]) == 'n' && label[2] == '-' &&
        label[3] == '-') {
      return true;
    }
  }
  return false;
}

// UTS #46 ToASCII, non-transitional, without the STD3 and DNS-length rules.
// An ASCII name without punycode labels only needs lower-casing; the rest
// goes through libidn2.
// Each label on its own, so that one plain label libidn2 would judge by
// stricter rules (an empty label, a "_") cannot fail the whole name.
std::optional<std::string> domain_to_ascii(const std::string& domain) {
  std::string out;
  bool first = true;
  for (auto label : split_dots(domain)) {
    if (!first) out += '.';
    first = false;
    if (is_ascii(label) && !has_punycode_label(label)) {
      for (char c : label) out += ascii_lower(c);
      continue;
    }
    // libidn2 reads up to a NUL byte, and the label is a view into a longer text, so it needs its
    // own terminated copy.
    const std::string text(label);
    uint8_t* ascii = nullptr;
    const int rc = idn2_lookup_u8(reinterpret_cast<const uint8_t*>(text.c_str()), &ascii,
                                  IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT);
    if (rc != IDN2_OK || ascii == nullptr) {
      idn2_free(ascii);
      return std::nullopt;
    }
    out += reinterpret_cast<const char*>(ascii);
    idn2_free(ascii);
  }
  return out;
}

std::string percent_encode_c0(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    // "%" itself passes, so escapes already in the text are not encoded twice.
    if (c < 0x20 || c > 0x7e) {
      out += '%';
      out += kUpperHexDigits[c >> 4];
      out += kUpperHexDigits[c & 0xf];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace

std::expected<std::string, std::string> parse_url_host(std::string_view input, bool special) {
  if (input.starts_with('[')) {
    if (!input.ends_with(']') || input.size() < 2) return std::unexpected(std::string(url_texts::kInvalidIpv6Address));
    auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return std::unexpected(std::string(url_texts::kInvalidIpv6Address));
    return serialise_ipv6(*address);
  }
  if (!special) {
    for (unsigned char c : input) {
      if (forbidden_in_host(c)) return std::unexpected(std::string(url_texts::kInvalidDomainCharacter));
    }
    return percent_encode_c0(input);
  }
  // Decoded before any check, so that an escaped "%2F" is refused just like a plain "/".
  const std::string domain = utf8_lossy(percent_decode(input));
  // Letters and digits pass the ASCII mapping as they are, so a character
  // that no domain may hold is reported as such, not as a failed mapping.
  for (unsigned char c : domain) {
    // Bytes from 0x80 up belong to international characters, which are left to the mapping.
    if (c < 0x80 && forbidden_in_domain(c)) return std::unexpected(std::string(url_texts::kInvalidDomainCharacter));
  }
  auto ascii = domain_to_ascii(domain);
  // An empty input fails here too: its single empty label maps to an empty text.
  if (!ascii || ascii->empty()) return std::unexpected(std::string(url_texts::kInvalidInternationalDomainName));
  // A second check is needed because UTS #46 maps some other characters to ASCII ones, such as the
  // fullwidth percent sign to "%".
  for (unsigned char c : *ascii) {
    if (forbidden_in_domain(c)) return std::unexpected(std::string(url_texts::kInvalidDomainCharacter));
  }
  if (ends_in_a_number(*ascii)) {
    auto v4 = parse_ipv4(*ascii);
    if (!v4) return std::unexpected(std::string(url_texts::kInvalidIpv4Address));
    return *v4;
  }
  return *ascii;
}

}  // namespace orvane
