#pragma once
// A text in double quotes with quotes, backslashes and control characters
// escaped ("\n", "\0", "\u{1b}"), everything else as it is: how error texts
// and log lines show a value that may hold anything.
#include <string>
#include <string_view>

namespace orvane {

std::string debug_quote(std::string_view text);

}  // namespace orvane
