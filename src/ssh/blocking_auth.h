#pragma once
// Authentication of a handshaken blocking session (part of open_ssh_session).
#include <expected>

#include "core/desktop_error.h"
#include "core/remote_config.h"
#include "ssh/blocking_session.h"

namespace orvane::ssh::detail {

// Tries the key files, then the password, in the fixed order; on failure the
// message error with the texts of ssh/texts.h. A server that answers none of
// the steps within the I/O time-out refused nothing: that ends the login at
// once with server_stopped_answering (texts::kWaitLogin), and the session is
// marked broken.
std::expected<void, DesktopError> authenticate(BlockingSshSession& session, const RemoteConfig& cfg);

}  // namespace orvane::ssh::detail
