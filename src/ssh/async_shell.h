#pragma once
// A session channel of the asynchronous SSH stack that runs the user's shell
// on a pseudo-terminal, for one thread that drives it without blocking and
// sleeps in poll() between its calls (the SSH terminal).
//
// A server may send a terminal packets far larger than the 32 KiB every
// client must accept: to a tty that reads lines without echo, OpenSSH answers
// each write with an ignored packet as large as the write, which a paste can
// make as large as the channel's 2 MiB window. The set-up builds libssh to
// take in packets of up to 4 MiB (scripts/build_ssh_libs.sh).
#include <libssh/callbacks.h>
#include <libssh/libssh.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "core/desktop_error.h"
#include "ssh/async_inbox.h"
#include "ssh/async_session.h"
#include "util/wake_fd.h"

namespace orvane::ssh {

class AsyncShellChannel {
 public:
  // Opens a session channel on `conn`. From then on `wake` is signalled, on
  // the connection's owner thread, whenever the driver may find something
  // new: output arrived, the server opened its window again, the channel
  // reached its end, or the connection ended. Error: the client's text as
  // DesktopError::async_ssh. The channel keeps the connection alive.
  static std::expected<std::unique_ptr<AsyncShellChannel>, DesktopError> open(AsyncSshHandle conn,
                                                                              std::shared_ptr<const WakeFd> wake);

  // Closes and frees the channel without waiting for the server.
  ~AsyncShellChannel();

  AsyncShellChannel(const AsyncShellChannel&) = delete;
  AsyncShellChannel& operator=(const AsyncShellChannel&) = delete;

  // Requests a pseudo-terminal of `type` with no terminal modes, `cols` x
  // `rows` and pixel sizes 0, then the shell; waits for both answers.
  std::expected<void, DesktopError> start_shell(std::string_view type, uint32_t cols, uint32_t rows);

  // Requests a new pseudo-terminal size (pixel sizes 0); the server sends
  // no answer, so nothing is waited for.
  std::expected<void, DesktopError> resize(uint32_t cols, uint32_t rows);

  // Why a write took fewer bytes than it was given.
  enum class WriteWait {
    kNone,     // it took them all, or the channel has ended
    kSocket,   // earlier bytes still wait for room in the socket: poll socket_fd() for POLLOUT
    kWindow,   // the server's window is used up: `wake` is signalled when it opens
    kSession,  // the session takes no data for now (a key re-exchange): try again shortly
  };
  struct Written {
    size_t taken = 0;
    WriteWait wait = WriteWait::kNone;
    // The server has ended the shell's side (end of file or close): no
    // input reaches it any more, and none is taken.
    bool ended = false;
  };
  // Hands libssh as much of `data` as the server's window allows, at most
  // 16 KiB, and only while libssh holds no earlier bytes for the socket, so
  // that what it keeps for a slow link stays small and a keepalive or a
  // resize waits behind little of a paste (see also limit_unsent_bytes).
  // Nothing is taken once the channel has ended. Error: the client's text
  // as DesktopError::async_ssh, when the connection is lost.
  std::expected<Written, DesktopError> write_some(std::span<const uint8_t> data);

  struct Read {
    size_t bytes = 0;
    bool end = false;  // the shell's output has ended (end of file, or the channel closed)
  };
  // Takes up to buf.size() bytes of the shell's output that have arrived,
  // without waiting; the standard error stream is dropped as it arrives.
  // Error: the client's text, or the reason the connection ended.
  std::expected<Read, DesktopError> read_some(std::span<char> buf);

  // The connection's socket (see AsyncSshConnection::socket_fd).
  int socket_fd() const { return conn_->socket_fd(); }

 private:
  AsyncShellChannel(AsyncSshHandle conn, std::shared_ptr<const WakeFd> wake);

  AsyncSshHandle conn_;
  std::shared_ptr<const WakeFd> wake_;
  // Ends, and signals `wake`, when the connection ends.
  std::shared_ptr<ChannelInbox> connection_end_;
  ssh_channel channel_ = nullptr;
  // libssh keeps a pointer to this; it lives as long as the channel.
  ssh_channel_callbacks_struct callbacks_{};
  // Owner thread only: the server has sent the channel's end of file or
  // closed it.
  bool remote_ended_ = false;

  static int on_data(ssh_session, ssh_channel, void* data, uint32_t len, int is_stderr, void* self);
  static void on_end(ssh_session, ssh_channel, void* self);
  static int on_writable(ssh_session, ssh_channel, uint32_t bytes, void* self);
};

}  // namespace orvane::ssh
