#pragma once
// Shell-style wildcard matching: "*" matches any run of characters, "?"
// exactly one, everything else itself. Used for window-label patterns and
// known_hosts host patterns.
#include <string_view>

namespace orvane {

bool glob_match(std::string_view pattern, std::string_view text);

}  // namespace orvane
