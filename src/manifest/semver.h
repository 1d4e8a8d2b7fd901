#pragma once
// Semantic versions (MAJOR.MINOR.PATCH[-PRERELEASE][+BUILD]): the program's
// own version in its package information, and the self-updater's test of
// whether an offered release is newer than the running one.
#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace orvane {

struct Semver {
  uint64_t major = 0;
  uint64_t minor = 0;
  uint64_t patch = 0;
  std::vector<std::string> prerelease;  // dot-separated identifiers
  std::string build;                    // ignored by comparisons

  // Precedence order: a pre-release sorts before its release; numeric
  // identifiers compare as numbers and before alphanumeric ones.
  std::strong_ordering operator<=>(const Semver& other) const;
  bool operator==(const Semver& other) const { return (*this <=> other) == 0; }

  std::string to_string() const;
};

// Strict parse: no leading "v", no leading zeros in numbers, no empty
// identifiers. The error says what is wrong.
std::expected<Semver, std::string> parse_semver(std::string_view text);

}  // namespace orvane
