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
#include <array>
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
  // The stretches of `text` that occurrences cover, in order: the union of
  // all occurrences, each the longest that begins where it begins. Where two
  // overlap (one value beginning inside another), both are covered, so no
  // rest of either is left. With `cut_at_end`, text that ends in the
  // beginning of an occurrence (the rest of it not yet there: output still
  // being written), an escape begun included, counts as one, up to the end
  // of the text.
  std::vector<Occurrence> find_all(std::string_view text, bool cut_at_end = false) const;

  // `text` with every stretch find_all gives replaced by `replacement`.
  std::string redact(std::string_view text, std::string_view replacement, bool cut_at_end = false) const;

  // For text that more will follow (a stream read piece by piece): appends
  // to `out` the start of `text` that nothing following can change, blanked
  // as redact blanks it, and returns its length. The rest begins where an
  // occurrence may begin that goes on beyond the text; the caller keeps it
  // and passes it again, followed by the next piece, and at the stream's end
  // hands it to redact. The pieces so blanked make redact's result for the
  // whole stream.
  size_t redact_settled(std::string_view text, std::string_view replacement, std::string& out) const;

 private:
  // Merges into `stretches` the occurrences that begin before the first
  // place where the text may end inside one (looked for with `cut_at_end`
  // only), and returns that place, or the text's size.
  size_t scan(std::string_view text, bool cut_at_end, std::vector<Occurrence>& stretches) const;

  std::vector<std::vector<detail::ValueUnit>> values_;
  // The bytes a spelling of some value can begin with.
  std::array<bool, 256> starts_{};
};

// SecretValues(values).redact(text, replacement, cut_at_end).
std::string redact_values(std::string_view text, std::span<const std::string> values, std::string_view replacement,
                          bool cut_at_end = false);

}  // namespace orvane
