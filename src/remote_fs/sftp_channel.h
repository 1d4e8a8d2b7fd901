#pragma once
// The channel under the SFTP client: a session channel of the asynchronous
// SSH stack carrying the "sftp" subsystem. Whatever the server sends arrives
// through libssh's channel callbacks on the connection's owner thread and
// waits in an inbox for the one reader, so the owner thread never blocks on a
// reply: it keeps processing packets and sending keepalives while the client
// waits, and several requests can be in flight at once.
#include <libssh/callbacks.h>
#include <libssh/libssh.h>

#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "core/desktop_error.h"
#include "ssh/async_inbox.h"
#include "ssh/async_session.h"

namespace orvane::remote_fs {

class SftpChannel {
 public:
  // Opens a session channel on `conn` and requests the "sftp" subsystem.
  // Error: the SSH client's text as DesktopError::async_ssh. Keeps the
  // connection alive.
  static std::expected<std::unique_ptr<SftpChannel>, DesktopError> open(ssh::AsyncSshHandle conn);

  // Frees the channel on the owner thread without waiting for the server.
  ~SftpChannel();
  SftpChannel(const SftpChannel&) = delete;
  SftpChannel& operator=(const SftpChannel&) = delete;

  // Sends `bytes` on the channel (waiting for the server's window and for
  // the socket to take them). Returns where the bytes end in the stream the
  // socket has sent (SocketSendState::written once they are in the
  // kernel), or 0 when the kernel cannot tell. Error: the connection's
  // text. Any thread, one writer.
  std::expected<uint64_t, std::string> write(std::string_view bytes);

  // The next message (standard error is dropped). One reader.
  ssh::ChannelMessage next(std::chrono::milliseconds timeout) { return inbox_->next(timeout); }

  // Sends EOF so that the server ends the subsystem; errors are ignored.
  void send_eof();

  ssh::AsyncSshConnection& connection() const { return *conn_; }

 private:
  SftpChannel(ssh::AsyncSshHandle conn, std::shared_ptr<ssh::ChannelInbox> inbox);

  ssh::AsyncSshHandle conn_;
  std::shared_ptr<ssh::ChannelInbox> inbox_;
  ssh_channel channel_ = nullptr;
  ssh_channel_callbacks_struct callbacks_{};
};

}  // namespace orvane::remote_fs
