#pragma once
// The desktop entry through which the desktop hands links of the program's
// URL scheme ("orvane-dev:...") to the program.
#include <expected>
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace orvane::platform {

inline constexpr char kDesktopEntryName[] = "com.kelvasori.orvanedev.desktop";
inline constexpr char kSchemeMimeType[] = "x-scheme-handler/orvane-dev";

// `path` as one argument of an Exec key: double-quoted when it holds a
// reserved character (with `"`, `` ` ``, `$` and `\` escaped inside), then
// with every backslash doubled as the key's string value requires and every
// `%` doubled so that launchers do not take it for a field code. Fails with
// texts::kExecPathUnsupported for a path holding a line break or another
// control character, which no Exec line can carry.
std::expected<std::string, std::string> desktop_exec_argument(std::string_view path);

// The entry's text for the executable at `exe`; fails as desktop_exec_argument.
std::expected<std::string, std::string> desktop_entry_text(std::string_view exe);

// Writes the entry to <data home>/applications/ when its text differs from
// what is there. True when it was written, false when it was already current;
// an error when there is no data home, the path is refused or the write fails.
std::expected<bool, std::string> write_desktop_entry(const std::filesystem::path& exe);

// True unless <config home>/mimeapps.list names the entry as the scheme's handler.
bool scheme_handler_unset();

// Writes the entry and, when it changed or the scheme has no handler yet,
// asks `xdg-mime` (when installed; never through a shell) to make it the
// scheme's default handler. An entry that cannot be written is logged and no
// handler is set. Safe to call at every start; never fails towards its caller.
// Returns the started xdg-mime process, which the caller must reap (the GTK
// application hands it to a GLib child watch, so no thread waits for it).
std::optional<pid_t> register_deep_link_handler(const std::filesystem::path& exe);

}  // namespace orvane::platform
