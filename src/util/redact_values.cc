#include "util/redact_values.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

#include "util/ascii.h"

namespace orvane {
namespace detail {

// One character of a value: a code point and its UTF-8 bytes, or one byte
// that is not part of valid UTF-8 (which JSON cannot escape). Its JSON
// escapes are made once here, hex digits in lower case: the short one where
// JSON has one ("\\n"), and \uXXXX (a pair beyond the BMP); both empty for
// a byte that is no character.
struct ValueUnit {
  std::string bytes;
  std::string short_escape;
  std::string u_escape;
};

}  // namespace detail
namespace {

using Unit = detail::ValueUnit;

char json_short_escape(uint32_t cp) {
  switch (cp) {
    case '"': return '"';
    case '\\': return '\\';
    case '/': return '/';
    case '\b': return 'b';
    case '\f': return 'f';
    case '\n': return 'n';
    case '\r': return 'r';
    case '\t': return 't';
    default: return 0;
  }
}

void append_u_escape(std::string& out, uint32_t code_unit) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(code_unit >> shift) & 0xf];
}

Unit unit_of(std::string_view bytes, std::optional<uint32_t> code_point) {
  Unit u{std::string(bytes), {}, {}};
  if (!code_point) return u;
  const uint32_t cp = *code_point;
  if (const char e = json_short_escape(cp); e != 0) u.short_escape = std::string{'\\', e};
  if (cp < 0x10000) {
    append_u_escape(u.u_escape, cp);
  } else {
    append_u_escape(u.u_escape, 0xd800 + ((cp - 0x10000) >> 10));
    append_u_escape(u.u_escape, 0xdc00 + ((cp - 0x10000) & 0x3ff));
  }
  return u;
}

std::vector<Unit> units_of(std::string_view value) {
  std::vector<Unit> units;
  size_t i = 0;
  while (i < value.size()) {
    const auto lead = static_cast<unsigned char>(value[i]);
    size_t len = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xe ? 3 : (lead >> 3) == 0x1e ? 4 : 0;
    uint32_t cp = len == 1 ? lead : len == 2 ? lead & 0x1f : len == 3 ? lead & 0x0f : lead & 0x07;
    bool valid = len > 0 && i + len <= value.size();
    for (size_t k = 1; valid && k < len; ++k) {
      const auto c = static_cast<unsigned char>(value[i + k]);
      valid = (c & 0xc0) == 0x80;
      cp = (cp << 6) | (c & 0x3f);
    }
    // Overlong forms and surrogates are not characters either.
    static constexpr uint32_t kMinOfLength[] = {0, 0, 0x80, 0x800, 0x10000};
    valid = valid && cp >= kMinOfLength[len] && cp <= 0x10ffff && (cp < 0xd800 || cp > 0xdfff);
    if (!valid) len = 1;
    units.push_back(unit_of(value.substr(i, len), valid ? std::optional<uint32_t>(cp) : std::nullopt));
    i += len;
  }
  return units;
}

// How the text at `at` compares with an escape: it spells all of it, or the
// text ends inside it (what there is agrees), or neither. With
// `hex_any_case`, the letters a-f of `spelling` are hex digits, which JSON
// writes in either case.
enum class Spelled { kNo, kWhole, kCut };
Spelled spelled_at(std::string_view text, size_t at, std::string_view spelling, bool hex_any_case) {
  for (size_t k = 0; k < spelling.size(); ++k) {
    if (at + k == text.size()) return Spelled::kCut;
    const char t = text[at + k];
    const char s = spelling[k];
    if (t != s && !(hex_any_case && s >= 'a' && s <= 'f' && t == s - 'a' + 'A')) return Spelled::kNo;
  }
  return Spelled::kWhole;
}

void add(std::vector<size_t>& to, size_t position) {
  if (std::find(to.begin(), to.end(), position) == to.end()) to.push_back(position);
}

// Adds to `ends` where each spelling of `u` that starts at `at` (before the
// text's end) ends. Returns true when the text ends inside a spelling that
// agrees so far: in the middle of the character's bytes or of an escape
// ("%2", "\\u00", "\\", a \u pair's first half), which the next piece of a
// stream may complete.
bool spellings_from(std::string_view text, size_t at, const Unit& u, std::vector<size_t>& ends) {
  bool cut = false;
  // Byte by byte: itself, %XX, or "+" for a space. After k bytes the
  // spellings end in at most k + 1 places (each byte is 1 or 3 long).
  std::array<size_t, 8> here{at};
  std::array<size_t, 8> next{};
  size_t in_here = 1;
  for (const char b : u.bytes) {
    size_t in_next = 0;
    const auto put = [&](size_t p) {
      if (std::find(next.begin(), next.begin() + in_next, p) == next.begin() + in_next) next[in_next++] = p;
    };
    const auto byte = static_cast<unsigned char>(b);
    for (size_t k = 0; k < in_here; ++k) {
      const size_t p = here[k];
      if (p == text.size()) {
        cut = true;
        continue;
      }
      if (text[p] == b || (b == ' ' && text[p] == '+')) put(p + 1);
      if (text[p] != '%') continue;
      const int high = p + 1 < text.size() ? hex_digit_value(text[p + 1]) : -1;
      if (p + 1 == text.size() || (p + 2 == text.size() && high == byte >> 4)) {
        cut = true;
      } else if (high == byte >> 4 && p + 2 < text.size() && hex_digit_value(text[p + 2]) == (byte & 0xf)) {
        put(p + 3);
      }
    }
    here = next;
    in_here = in_next;
    if (in_here == 0) break;
  }
  for (size_t k = 0; k < in_here; ++k) add(ends, here[k]);

  // The whole character as JSON escapes it.
  for (const auto& [spelling, hex] : {std::pair{std::string_view(u.short_escape), false},
                                      std::pair{std::string_view(u.u_escape), true}}) {
    if (spelling.empty()) continue;
    switch (spelled_at(text, at, spelling, hex)) {
      case Spelled::kWhole: add(ends, at + spelling.size()); break;
      case Spelled::kCut: cut = true; break;
      case Spelled::kNo: break;
    }
  }
  return cut;
}

// The longest occurrence of one or more values at one place: where it ends
// (`begin` itself: none), and whether the text ends inside one.
struct Reach {
  size_t end = 0;
  bool cut = false;
};

// Position sets of the search, kept between searches for their memory.
struct Scratch {
  std::vector<size_t> here;
  std::vector<size_t> next;
};

// The occurrence of `units` at `start`. With `want_cut`, the search stops as
// soon as the text is found to end inside one.
Reach occurrence_at(std::string_view text, size_t start, const std::vector<Unit>& units, bool want_cut,
                    Scratch& s) {
  Reach r{start, false};
  s.here.assign(1, start);
  for (const Unit& u : units) {
    s.next.clear();
    for (const size_t p : s.here) {
      // At the end after a character or more, or inside one.
      const bool cut = p == text.size() ? p > start : spellings_from(text, p, u, s.next);
      if (cut && want_cut) return Reach{text.size(), true};
      r.cut = r.cut || cut;
    }
    if (s.next.empty()) return r;
    s.here.swap(s.next);
  }
  r.end = *std::max_element(s.here.begin(), s.here.end());
  return r;
}

}  // namespace

SecretValues::SecretValues(std::span<const std::string> values) {
  for (const auto& v : values) {
    if (v.empty()) continue;
    values_.push_back(units_of(v));
    const Unit& first = values_.back().front();
    starts_[static_cast<unsigned char>(first.bytes.front())] = true;
    // A spelling may also begin with an escape.
    starts_['%'] = true;
    if (first.bytes == " ") starts_['+'] = true;
    if (!first.u_escape.empty()) starts_['\\'] = true;
  }
}

SecretValues::~SecretValues() = default;
SecretValues::SecretValues(SecretValues&&) noexcept = default;
SecretValues& SecretValues::operator=(SecretValues&&) noexcept = default;

size_t SecretValues::scan(std::string_view text, bool cut_at_end, std::vector<Occurrence>& stretches) const {
  if (values_.empty()) return text.size();
  Scratch scratch;
  for (size_t i = 0; i < text.size(); ++i) {
    if (!starts_[static_cast<unsigned char>(text[i])]) continue;
    size_t end = i;
    for (const auto& units : values_) {
      const Reach r = occurrence_at(text, i, units, cut_at_end, scratch);
      if (r.cut && cut_at_end) return i;
      end = std::max(end, r.end);
    }
    if (end == i) continue;
    // Every place is searched, also inside an occurrence: a value that
    // begins there and ends beyond it must not leave its rest.
    if (!stretches.empty() && i < stretches.back().end) {
      stretches.back().end = std::max(stretches.back().end, end);
    } else {
      stretches.push_back(Occurrence{i, end});
    }
  }
  return text.size();
}

std::vector<SecretValues::Occurrence> SecretValues::find_all(std::string_view text, bool cut_at_end) const {
  std::vector<Occurrence> stretches;
  if (const size_t open = scan(text, cut_at_end, stretches); open < text.size()) {
    // From there on, all of the text may be (the beginning of) a value.
    if (!stretches.empty() && open < stretches.back().end) {
      stretches.back().end = text.size();
    } else {
      stretches.push_back(Occurrence{open, text.size()});
    }
  }
  return stretches;
}

namespace {

void append_redacted(std::string& out, std::string_view text, const std::vector<SecretValues::Occurrence>& stretches,
                     std::string_view replacement) {
  size_t done = 0;
  for (const auto& o : stretches) {
    out.append(text.substr(done, o.begin - done));
    out.append(replacement);
    done = o.end;
  }
  out.append(text.substr(done));
}

}  // namespace

std::string SecretValues::redact(std::string_view text, std::string_view replacement, bool cut_at_end) const {
  std::string out;
  out.reserve(text.size());
  append_redacted(out, text, find_all(text, cut_at_end), replacement);
  return out;
}

size_t SecretValues::redact_settled(std::string_view text, std::string_view replacement, std::string& out) const {
  std::vector<Occurrence> stretches;
  size_t settled = scan(text, true, stretches);
  // An occurrence that the open one begins inside is held back with it.
  if (!stretches.empty() && settled < stretches.back().end) {
    settled = stretches.back().begin;
    stretches.pop_back();
  }
  append_redacted(out, text.substr(0, settled), stretches, replacement);
  return settled;
}

std::string redact_values(std::string_view text, std::span<const std::string> values, std::string_view replacement,
                          bool cut_at_end) {
  return SecretValues(values).redact(text, replacement, cut_at_end);
}

}  // namespace orvane
