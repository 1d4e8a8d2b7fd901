#pragma once
// The desktop token: the secret that authenticates this desktop to the
// services it installs. Kept in desktop-token (0600) in the app data
// directory; 32 random bytes as URL-safe base64 without padding.
#include <expected>
#include <string>

#include "core/desktop_error.h"

namespace orvane {

// Returns the stored token when the file's trimmed text is at least 32 bytes
// of UTF-8; otherwise makes a new one and stores it. Callers in this process
// are serialised, and across processes an advisory lock on the app data
// directory keeps two starts from minting two tokens. Safe from any thread.
std::expected<std::string, DesktopError> ensure_desktop_token();

}  // namespace orvane
