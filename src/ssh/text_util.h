#pragma once
// Small text helpers of the SSH code.
#include <string_view>

namespace orvane::ssh {

// `text` without Unicode white space (ASCII blanks, NEL, NBSP, the U+2000
// spaces, line and paragraph separators, ideographic space, ...) at either
// end. Invalid UTF-8 is kept as it is.
std::string_view trim_unicode(std::string_view text);

}  // namespace orvane::ssh
