#pragma once
// Blanking known secret values (a token, a password) wherever they appear in
// text that outside code wrote: a script's output, a server's error body.
// Such text rarely holds a secret verbatim only: a script prints it inside a
// URL (percent-encoded) or a JSON document (escaped), or both. So each value
// is found in every spelling of those two encodings, even mixed within one
// occurrence:
//   - each byte as itself or as %XX (hex digits of either case), a space also
//     as "+";
//   - each character as itself, as \uXXXX (either case; a pair of them for a
//     character beyond the BMP) or, where JSON has one, as its short escape
//     (\" \\ \/ \b \f \n \r \t).
// Pure functions of their arguments; safe from any thread.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvane {

namespace detail {
struct ValueUnit;
}

// A set of secret values, decoded once for repeated searches.
class SecretValues {
 public:
  // Empty values are left out.
  explicit SecretValues(std::span<const std::string> values);
  ~SecretValues();
  SecretValues(SecretValues&&) noexcept;
  SecretValues& operator=(SecretValues&&) noexcept;

  struct Occurrence {
    size_t begin = 0;
    size_t end = 0;
  };
  // The first occurrence of a value that begins at or after `from`: the
  // earliest, and of those the longest. With `cut_at_end`, text that ends in
  // the beginning of an occurrence (the rest of it not yet there: output
  // still being written) counts as one, up to the end of the text.
  std::optional<Occurrence> find(std::string_view text, size_t from, bool cut_at_end = false) const;

  // `text` with every occurrence (as `find` sees them) replaced by `replacement`.
  std::string redact(std::string_view text, std::string_view replacement, bool cut_at_end = false) const;

 private:
  std::vector<std::vector<detail::ValueUnit>> values_;
  // The bytes a spelling of some value can begin with.
  std::string starts_;
};

// SecretValues(values).redact(text, replacement, cut_at_end).
std::string redact_values(std::string_view text, std::span<const std::string> values, std::string_view replacement,
                          bool cut_at_end = false);

}  // namespace orvane
