/*
 * Parses version text into numbers and identifiers, orders versions and writes them back as text.
 * parse_semver cuts from the back, build metadata first and then the pre-release, until three
 * numbers are left; the first rule broken becomes the error. The comparison depends on the parser
 * refusing leading zeros, since it ranks numeric identifiers by the length of their text.
 */
#include "manifest/semver.h"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace orvane {
namespace {

bool is_numeric(std::string_view s) {
  return !s.empty() && std::ranges::all_of(s, [](unsigned char c) { return std::isdigit(c) != 0; });
}

bool is_identifier(std::string_view s) {
  return !s.empty() &&
         std::ranges::all_of(s, [](unsigned char c) { return std::isalnum(c) != 0 || c == '-'; });
}

// "0" passes and "01" does not. A value above 2^64 - 1 makes from_chars fail and is reported as
// too large.
std::expected<uint64_t, std::string> parse_number(std::string_view s, std::string_view what) {
  if (!is_numeric(s)) return std::unexpected("invalid " + std::string(what) + " version number");
  if (s.size() > 1 && s.front() == '0') return std::unexpected(std::string(what) + " version has a leading zero");
  uint64_t value = 0;
  const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc{} || ptr != s.data() + s.size()) return std::unexpected(std::string(what) + " version is too large");
  return value;
}

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    const auto pos = s.find(sep, start);
    // Without a further separator `pos` is npos and substr takes the rest. Empty pieces are kept:
    // "1..2" gives three pieces and "" gives one, which is how the callers notice empty
    // identifiers.
    out.push_back(s.substr(start, pos - start));
    if (pos == std::string_view::npos) return out;
    start = pos + 1;
  }
}

std::strong_ordering compare_identifier(const std::string& a, const std::string& b) {
  const bool an = is_numeric(a), bn = is_numeric(b);
  // Numbers are compared as text, so they may be longer than any integer type holds: "9" comes
  // before "10" by length, and "12" after "10" by its second digit.
  if (an && bn) {
    if (a.size() != b.size()) return a.size() <=> b.size();  // no leading zeros, so longer is larger
    return a.compare(b) <=> 0;
  }
  if (an != bn) return an ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.compare(b) <=> 0;
}

}  // namespace

std::strong_ordering Semver::operator<=>(const Semver& other) const {
  if (auto c = major <=> other.major; c != 0) return c;
  if (auto c = minor <=> other.minor; c != 0) return c;
  if (auto c = patch <=> other.patch; c != 0) return c;
  if (prerelease.empty() || other.prerelease.empty()) {
    // false sorts before true, so 1.0.0 with its empty list ranks above 1.0.0-rc, and two releases
    // are equal.
    return prerelease.empty() <=> other.prerelease.empty();  // a release sorts after its pre-releases
  }
  for (size_t i = 0; i < prerelease.size() && i < other.prerelease.size(); ++i) {
    if (auto c = compare_identifier(prerelease[i], other.prerelease[i]); c != 0) return c;
  }
  // The shared identifiers are all equal here, so the longer list ranks higher: 1.0.0-alpha comes
  // before 1.0.0-alpha.1.
  return prerelease.size() <=> other.prerelease.size();
}

std::string Semver::to_string() const {
  std::string out = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  for (size_t i = 0; i < prerelease.size(); ++i) out += (i == 0 ? "-" : ".") + prerelease[i];
  if (!build.empty()) out += "+" + build;
  return out;
}

std::expected<Semver, std::string> parse_semver(std::string_view text) {
  Semver v;
  std::string_view core = text;
  // Build metadata is cut off first because it may contain "-": in "1.2.3+a-b" the dash would
  // otherwise start a pre-release.
  if (const auto plus = core.find('+'); plus != std::string_view::npos) {
    const auto build = core.substr(plus + 1);
    for (auto id : split(build, '.')) {
      if (!is_identifier(id)) return std::unexpected("invalid build metadata in version " + std::string(text));
    }
    v.build = std::string(build);
    core = core.substr(0, plus);
  }
  // Only the first "-" separates; later ones belong to the identifiers, so "1.0.0-x-y" has the
  // single identifier "x-y".
  if (const auto dash = core.find('-'); dash != std::string_view::npos) {
    for (auto id : split(core.substr(dash + 1), '.')) {
      // "01" is refused, while "0" and "01a" pass. Build identifiers have no such rule, so "+001"
      // is accepted.
      if (!is_identifier(id) || (is_numeric(id) && id.size() > 1 && id.front() == '0')) {
        return std::unexpected("invalid pre-release in version " + std::string(text));
      }
      v.prerelease.emplace_back(id);
    }
    core = core.substr(0, dash);
  }
  const auto parts = split(core, '.');
  if (parts.size() != 3) return std::unexpected("version " + std::string(text) + " is not MAJOR.MINOR.PATCH");
  auto major = parse_number(parts[0], "major");
  if (!major) return std::unexpected(major.error());
  auto minor = parse_number(parts[1], "minor");
  if (!minor) return std::unexpected(minor.error());
  auto patch = parse_number(parts[2], "patch");
  if (!patch) return std::unexpected(patch.error());
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  return v;
}

}  // namespace orvane
