#pragma once
// Authentication of a handshaken blocking session (part of open_ssh_session).
#include <expected>

#include "core/desktop_error.h"
#include "core/remote_config.h"
#include "ssh/blocking_session.h"

namespace orvane::ssh::detail {

// Tries the key files, then the password, in the fixed order; on failure the
// message error with the texts of ssh/texts.h.
std::expected<void, DesktopError> authenticate(BlockingSshSession& session, const RemoteConfig& cfg);

}  // namespace orvane::ssh::detail
