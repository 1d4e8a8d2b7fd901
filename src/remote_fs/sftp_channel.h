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

  // Hands libssh as much of `bytes` as the server's window allows (at most
  // 1 MiB), and nothing while libssh still holds bytes for the socket, so
  // that what we have queued stays what the socket holds. Never waits: the
  // owner thread must go on reading and sending keepalives while a stuck
  // server keeps the window shut or a slow link drains. Returns the bytes
  // taken, possibly none; a writer that has more waits for the inbox to be
  // nudged (the window grew, libssh handed the socket all it held) and asks
  // again. Error: the connection's text. Any thread, one writer.
  std::expected<size_t, std::string> write_some(std::string_view bytes);

  struct Room {
    // libssh holds nothing for the socket.
    bool drained = false;
    // What the server's window still takes.
    uint32_t window = 0;
    // Where our bytes end in the stream the socket has taken
    // (SocketSendState::written) when drained, else 0 (also when the
    // kernel cannot tell).
    uint64_t stream_end = 0;
  };
  // The channel's room for writing as it is now. Any thread.
  Room room();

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
