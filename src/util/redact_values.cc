#include "util/redact_values.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

namespace orvane {
namespace detail {

// One character of a value: a code point and its UTF-8 bytes, or one byte
// that is not part of valid UTF-8 (which JSON cannot escape).
struct ValueUnit {
  std::string bytes;
  std::optional<uint32_t> code_point;
};

}  // namespace detail
namespace {

using Unit = detail::ValueUnit;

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
    units.push_back(Unit{std::string(value.substr(i, len)), valid ? std::optional<uint32_t>(cp) : std::nullopt});
    i += len;
  }
  return units;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The value of `digits` hex digits at `at`, if they are all there.
std::optional<uint32_t> hex_at(std::string_view text, size_t at, size_t digits) {
  if (at + digits > text.size()) return std::nullopt;
  uint32_t v = 0;
  for (size_t k = 0; k < digits; ++k) {
    const int d = hex_digit(text[at + k]);
    if (d < 0) return std::nullopt;
    v = (v << 4) | static_cast<uint32_t>(d);
  }
  return v;
}

// A \uXXXX escape at `at`: its code unit.
std::optional<uint32_t> json_unit_at(std::string_view text, size_t at) {
  if (at + 2 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return std::nullopt;
  return hex_at(text, at + 2, 4);
}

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

void add(std::vector<size_t>& to, size_t position) {
  if (std::find(to.begin(), to.end(), position) == to.end()) to.push_back(position);
}

// Where each spelling of `u` that starts at `at` ends.
void spellings_from(std::string_view text, size_t at, const Unit& u, std::vector<size_t>& ends) {
  // Byte by byte: itself, %XX, or "+" for a space.
  std::vector<size_t> here{at};
  std::vector<size_t> next;
  for (char b : u.bytes) {
    next.clear();
    for (size_t p : here) {
      if (p >= text.size()) continue;
      if (text[p] == b) add(next, p + 1);
      if (text[p] == '%') {
        if (auto v = hex_at(text, p + 1, 2); v && *v == static_cast<unsigned char>(b)) add(next, p + 3);
      }
      if (b == ' ' && text[p] == '+') add(next, p + 1);
    }
    here.swap(next);
  }
  for (size_t p : here) add(ends, p);

  // The whole character as JSON escapes it.
  if (!u.code_point) return;
  const uint32_t cp = *u.code_point;
  if (const char e = json_short_escape(cp); e != 0 && at + 1 < text.size() && text[at] == '\\' && text[at + 1] == e) {
    add(ends, at + 2);
  }
  if (cp < 0x10000) {
    if (auto v = json_unit_at(text, at); v && *v == cp) add(ends, at + 6);
  } else {
    const uint32_t high = 0xd800 + ((cp - 0x10000) >> 10);
    const uint32_t low = 0xdc00 + ((cp - 0x10000) & 0x3ff);
    auto h = json_unit_at(text, at);
    auto l = json_unit_at(text, at + 6);
    if (h && l && *h == high && *l == low) add(ends, at + 12);
  }
}

// The end of the longest occurrence of `units` at `start`. With `cut_at_end`,
// an occurrence the text ends inside counts, ending at the text's end.
std::optional<size_t> occurrence_at(std::string_view text, size_t start, const std::vector<Unit>& units,
                                    bool cut_at_end) {
  std::vector<size_t> here{start};
  std::vector<size_t> next;
  for (const Unit& u : units) {
    next.clear();
    for (size_t p : here) {
      if (p == text.size() && cut_at_end && p > start) return text.size();
      spellings_from(text, p, u, next);
    }
    if (next.empty()) return std::nullopt;
    here.swap(next);
  }
  return *std::max_element(here.begin(), here.end());
}

}  // namespace

SecretValues::SecretValues(std::span<const std::string> values) {
  for (const auto& v : values) {
    if (v.empty()) continue;
    values_.push_back(units_of(v));
    starts_ += values_.back().front().bytes.front();
  }
  // A spelling may also begin with an escape.
  if (!values_.empty()) starts_ += "%+\\";
}

SecretValues::~SecretValues() = default;
SecretValues::SecretValues(SecretValues&&) noexcept = default;
SecretValues& SecretValues::operator=(SecretValues&&) noexcept = default;

std::optional<SecretValues::Occurrence> SecretValues::find(std::string_view text, size_t from, bool cut_at_end) const {
  if (values_.empty()) return std::nullopt;
  for (size_t i = text.find_first_of(starts_, from); i != std::string_view::npos;
       i = text.find_first_of(starts_, i + 1)) {
    size_t end = i;
    for (const auto& units : values_) {
      if (auto e = occurrence_at(text, i, units, cut_at_end); e && *e > end) end = *e;
    }
    if (end > i) return Occurrence{i, end};
  }
  return std::nullopt;
}

std::string SecretValues::redact(std::string_view text, std::string_view replacement, bool cut_at_end) const {
  std::string out;
  out.reserve(text.size());
  size_t done = 0;
  for (auto o = find(text, 0, cut_at_end); o; o = find(text, done, cut_at_end)) {
    out.append(text.substr(done, o->begin - done));
    out.append(replacement);
    done = o->end;
  }
  out.append(text.substr(done));
  return out;
}

std::string redact_values(std::string_view text, std::span<const std::string> values, std::string_view replacement,
                          bool cut_at_end) {
  return SecretValues(values).redact(text, replacement, cut_at_end);
}

}  // namespace orvane
