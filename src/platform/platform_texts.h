#pragma once
// The texts of the window framework that pages and tests quote exactly.
#include <string>
#include <string_view>

namespace orvane::platform::texts {

// "Command {name} not found": allowed, but nothing answers to the name.
inline std::string command_not_found(std::string_view name) { return "Command " + std::string(name) + " not found"; }
// The opener refuses an address outside its scope.
inline std::string url_not_allowed(std::string_view url) { return "Not allowed to open url " + std::string(url); }

inline constexpr char kWindowNotFound[] = "window not found: ";
inline constexpr char kWindowExists[] = "a window with this label already exists: ";
inline constexpr char kBadMessage[] = "malformed bridge message";
inline constexpr char kNoDisplay[] = "failed to initialise GTK: cannot open display";

// The deep-link desktop entry cannot name the program.
inline constexpr char kExecPathUnsupported[] = "the program's path holds a line break or control character";
inline constexpr char kNoDataHome[] = "no per-user data folder: neither XDG_DATA_HOME nor HOME is set";
// Log line prefix when the deep-link handler is left unregistered.
inline constexpr char kLogDeepLinkEntryFailed[] = "deep-link desktop entry not written: ";
// Log line when SIGTERM, SIGINT or SIGHUP arrives, before the line's signal
// name ("SIGTERM").
inline constexpr char kLogStopSignal[] = "closing the windows on ";
// Log lines when a page asks the program to end (the process plugin).
inline constexpr char kLogExitRequested[] = "closing the windows on the page's exit, status ";
inline constexpr char kLogRestartRequested[] = "closing the windows on the page's restart";
// A call into the UI thread once its main loop has ended.
inline constexpr char kMainLoopEnded[] = "the program is shutting down";

}  // namespace orvane::platform::texts
