#pragma once
// The SFTP client of the asynchronous SSH stack: libssh's SFTP session on a
// session channel of an existing connection, so it shares the connection's
// TCP socket, keepalives and owner thread with the exec channels opened on it.
#include <libssh/libssh.h>
#include <libssh/sftp.h>

#include <expected>
#include <memory>
#include <type_traits>

#include "core/desktop_error.h"
#include "ssh/async_session.h"

namespace orvane::ssh {

class AsyncSftpSession {
 public:
  // Opens a session channel on `conn`, requests the "sftp" subsystem (these
  // two fail with the client's text as DesktopError::async_ssh) and runs the
  // SFTP handshake, protocol version 3; when the server announces the OpenSSH
  // limits extension its limits are asked for and kept. A failed handshake
  // is DesktopError::other with "I/O: " and the cause when the channel
  // underneath failed, else the client's text. Keeps the connection alive.
  static std::expected<std::unique_ptr<AsyncSftpSession>, DesktopError> open(AsyncSshHandle conn);

  // Frees the SFTP session and its channel on the owner thread without
  // waiting for the server.
  ~AsyncSftpSession();

  AsyncSftpSession(const AsyncSftpSession&) = delete;
  AsyncSftpSession& operator=(const AsyncSftpSession&) = delete;

  // Runs fn(sftp) on the connection's owner thread and returns its result;
  // libssh's SFTP calls may only be made this way. Each waits for the
  // server's reply for as long as the session's SSH_OPTIONS_TIMEOUT says
  // (practically unlimited unless changed inside a call), and at most until
  // the connection ends. Any thread.
  template <class Fn>
  std::invoke_result_t<Fn&, sftp_session> call(Fn&& fn) {
    return conn_->call([&](ssh_session) { return fn(sftp_); });
  }

  AsyncSshConnection& connection() const { return *conn_; }

 private:
  explicit AsyncSftpSession(AsyncSshHandle conn) : conn_(std::move(conn)) {}

  AsyncSshHandle conn_;
  sftp_session sftp_ = nullptr;
};

}  // namespace orvane::ssh
