#pragma once
// config.json: the RemoteConfig the front end saved last. Passwords are never
// written there; they live in the credential store.
#include <expected>
#include <optional>

#include "core/desktop_error.h"
#include "core/remote_config.h"

namespace orvane {

// The saved record, or nullopt when there is no file or it does not read as a
// RemoteConfig (said in desktop.log; the file is left as it is). A file that
// cannot be read, or is not UTF-8, is an Io error.
std::expected<std::optional<RemoteConfig>, DesktopError> load_desktop_config();

// Writes the record as pretty JSON (two-space indent, one final line feed)
// with null for `password` and `authPassword`. The file is replaced through a
// temporary file and a rename, so a crash never leaves it half-written. A
// regular file there whose content does not load as a RemoteConfig (or cannot
// be read) is first moved to "config.json.unreadable-<Unix time>[-n]" and
// desktop.log names it; when that move fails, so does the save.
std::expected<void, DesktopError> save_desktop_config(const RemoteConfig& cfg);

// The text save_desktop_config writes for a record.
std::string desktop_config_text(const RemoteConfig& cfg);

}  // namespace orvane
