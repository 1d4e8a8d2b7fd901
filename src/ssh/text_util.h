#pragma once
// Small text helpers of the SSH code.
#include <string_view>

namespace orvane::ssh {

// `text` without Unicode white space (ASCII blanks, NEL, NBSP, the U+2000
// spaces, line and paragraph separators, ideographic space, ...) at either
// end. Invalid UTF-8 is kept as it is.
std::string_view trim_unicode(std::string_view text);

// The home folder printed by a `printf %s "$HOME"` probe: what follows the
// last line end, trimmed. A login script of the account (a greeting in
// ~/.bashrc, which bash reads for commands run by sshd) may print lines of
// its own before it; a home left empty then shows as nothing after them.
std::string_view home_from_probe_output(std::string_view output);

}  // namespace orvane::ssh
