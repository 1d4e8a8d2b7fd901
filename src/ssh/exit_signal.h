#pragma once
// The signal that ended a channel's remote command, as the server reported it.
#include <libssh2.h>

#include <optional>
#include <string>

#include "ssh/blocking_session.h"

namespace orvane::ssh {

// The name of the signal that ended the channel's command ("KILL", "TERM"),
// or nothing when none did or the server has not said so yet. libssh2 gives
// an exit status of 0 for such a command, so a caller that reads only the
// status takes it for a success.
std::optional<std::string> exit_signal(BlockingSshSession& session, LIBSSH2_CHANNEL* channel);

}  // namespace orvane::ssh
