/*
 * Matches in one loop without recursion or allocation, returning to the latest star after a
 * mismatch.
 */
#include "util/glob.h"

namespace orvane {

bool glob_match(std::string_view pattern, std::string_view text) {
  // Iterative matching with one backtrack point, the last "*" seen.
  size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (star != std::string_view::npos) {
      // The star takes one more character: "a*bc" on "abbc" fails at the second 'b' and restarts
      // there.
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

}  // namespace orvane
