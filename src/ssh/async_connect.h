#pragma once
// The entry to the asynchronous SSH stack: one authenticated connection for a
// RemoteConfig, on which callers open exec channels and the "sftp" subsystem.
#include <expected>
#include <stop_token>

#include "core/desktop_error.h"
#include "core/remote_config.h"
#include "ssh/async_session.h"

namespace orvane::ssh {

// Connects to `host`:`port` (no time limit beyond the operating system's),
// runs the handshake with this program's algorithm preferences, checks the
// server's host key against ~/.ssh/known_hosts (unknown hosts are added, a
// changed key is refused before any credential is sent; while another
// connection of this process meets the same new host, this one waits for it
// before the handshake, for at most one keepalive interval:
// ssh/first_contact.h) and authenticates as
// authenticate_async describes. Keepalives as AsyncSshTimings says.
// Errors: the client's own failures (resolve, connect, handshake, host key)
// as DesktopError::async_ssh; the authentication texts as messages.
// A stop request ends the attempt at once and closes what was opened. On
// failure nothing stays open. Writes nothing to desktop.log. Blocks the
// calling thread; any number of calls may run at once.
std::expected<AsyncSshHandle, DesktopError> connect_ssh(const RemoteConfig& cfg, std::stop_token stop = {});

// connect_ssh with other keepalive timings (the tests shorten them).
std::expected<AsyncSshHandle, DesktopError> connect_ssh_with(const RemoteConfig& cfg, const AsyncSshTimings& timings,
                                                             std::stop_token stop = {});

}  // namespace orvane::ssh
