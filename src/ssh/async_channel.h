#pragma once
// A session channel of the asynchronous SSH stack that runs one command, read
// message by message as the server sends them.
#include <libssh/callbacks.h>
#include <libssh/libssh.h>

#include <chrono>
#include <expected>
#include <memory>
#include <string_view>

#include "core/desktop_error.h"
#include "ssh/async_inbox.h"
#include "ssh/async_session.h"

namespace orvane::ssh {

class AsyncExecChannel {
 public:
  // Opens a session channel on `conn`. Error: the client's text as
  // DesktopError::async_ssh. The channel keeps the connection alive.
  static std::expected<std::unique_ptr<AsyncExecChannel>, DesktopError> open(AsyncSshHandle conn);

  // Closes and frees the channel on the owner thread without waiting for
  // the server.
  ~AsyncExecChannel();

  AsyncExecChannel(const AsyncExecChannel&) = delete;
  AsyncExecChannel& operator=(const AsyncExecChannel&) = delete;

  // Sends an exec request for `command`, unchanged, and waits for the
  // server's answer. Error: DesktopError::async_ssh. Call once.
  std::expected<void, DesktopError> exec(std::string_view command);

  // The next message from the server, waiting at most `timeout` (kTimedOut
  // then); kEnded after kClose or once the connection has ended. One reader.
  ChannelMessage next_message(std::chrono::milliseconds timeout);
  // As above, without a time limit (the connection's watchdog still ends a
  // dead connection, which ends the channel's messages).
  ChannelMessage next_message();

 private:
  AsyncExecChannel(AsyncSshHandle conn, std::shared_ptr<ChannelInbox> inbox);

  AsyncSshHandle conn_;
  std::shared_ptr<ChannelInbox> inbox_;
  ssh_channel channel_ = nullptr;
  // libssh keeps a pointer to this; it lives as long as the channel.
  ssh_channel_callbacks_struct callbacks_{};
};

}  // namespace orvane::ssh
