#pragma once
// Opening and freeing the session channels of the asynchronous stack, the
// same for every kind (exec, shell, the "sftp" subsystem).
#include <libssh/callbacks.h>
#include <libssh/libssh.h>

#include <expected>
#include <functional>
#include <string>

#include "ssh/async_session.h"

namespace orvane::ssh {

// Opens a "session" channel on `conn` with `callbacks` (which must outlive
// the channel) and then runs `request` on it, when given (a subsystem
// request). A failure of either frees the channel again. Error: the
// client's text. Waits for the server's answers; any thread.
std::expected<ssh_channel, std::string> open_async_session_channel(
    AsyncSshConnection& conn, ssh_channel_callbacks callbacks,
    const std::function<int(ssh_channel)>& request = {});

// Removes the callbacks and frees the channel, which sends its close,
// without waiting for the server or a link that is slow to take it. Any
// thread.
void free_async_channel(AsyncSshConnection& conn, ssh_channel channel, ssh_channel_callbacks callbacks);

}  // namespace orvane::ssh
