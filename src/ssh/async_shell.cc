#include "ssh/async_shell.h"

#include <algorithm>

#include "ssh/async_channel_open.h"

namespace orvane::ssh {
namespace {

// Input handed to libssh at once: together with what the kernel keeps unsent
// (limit_unsent_bytes), what a resize or a keepalive may wait behind.
constexpr size_t kMostPerWrite = 16 * 1024;

bool write_pending(ssh_session s) { return (ssh_get_status(s) & SSH_WRITE_PENDING) != 0; }

// Runs fn with the session switched to non-blocking calls.
template <class Fn>
auto without_blocking(ssh_session s, Fn&& fn) {
  ssh_set_blocking(s, 0);
  auto result = fn();
  ssh_set_blocking(s, 1);
  return result;
}

}  // namespace

// The callbacks run on the connection's owner thread whenever libssh
// processes a packet for the channel. They only note the channel's end and
// wake the driver: output stays in libssh's buffer until the driver reads
// it, so the channel's window, which libssh grows only as output is read,
// bounds what is held.
int AsyncShellChannel::on_data(ssh_session, ssh_channel, void*, uint32_t len, int is_stderr, void* self) {
  // A shell on a pseudo-terminal writes everything to its standard output;
  // what still comes on the error stream is not shown, and is consumed at
  // once so that it cannot fill the window.
  if (is_stderr != 0) return static_cast<int>(len);
  static_cast<AsyncShellChannel*>(self)->wake_->signal();
  return 0;
}

void AsyncShellChannel::on_end(ssh_session, ssh_channel, void* self) {
  auto* ch = static_cast<AsyncShellChannel*>(self);
  ch->remote_ended_ = true;
  ch->wake_->signal();
}

// The server's window opened again, or libssh's output buffer emptied.
int AsyncShellChannel::on_writable(ssh_session, ssh_channel, uint32_t, void* self) {
  static_cast<AsyncShellChannel*>(self)->wake_->signal();
  return 0;
}

AsyncShellChannel::AsyncShellChannel(AsyncSshHandle conn, std::shared_ptr<const WakeFd> wake)
    : conn_(std::move(conn)), wake_(std::move(wake)), connection_end_(std::make_shared<ChannelInbox>()) {
  ssh_callbacks_init(&callbacks_);
  callbacks_.userdata = this;
  callbacks_.channel_data_function = on_data;
  callbacks_.channel_eof_function = on_end;
  callbacks_.channel_close_function = on_end;
  callbacks_.channel_write_wontblock_function = on_writable;
  connection_end_->signal_on_change(wake_);
}

std::expected<std::unique_ptr<AsyncShellChannel>, DesktopError> AsyncShellChannel::open(
    AsyncSshHandle conn, std::shared_ptr<const WakeFd> wake) {
  std::unique_ptr<AsyncShellChannel> ch(new AsyncShellChannel(conn, std::move(wake)));
  conn->watch_inbox(ch->connection_end_);
  auto opened = open_async_session_channel(*conn, &ch->callbacks_);
  if (!opened) return std::unexpected(DesktopError::async_ssh(opened.error()));
  ch->channel_ = *opened;
  return ch;
}

AsyncShellChannel::~AsyncShellChannel() {
  // Without waiting: a dead server or a link still busy with a paste must
  // not hold us here.
  if (channel_ != nullptr) free_async_channel(*conn_, channel_, &callbacks_);
  connection_end_->end();
}

std::expected<void, DesktopError> AsyncShellChannel::start_shell(std::string_view type, uint32_t cols,
                                                                 uint32_t rows) {
  const std::string term(type);
  auto started = conn_->call([&](ssh_session) -> std::expected<void, std::string> {
    static const unsigned char kNoModes[1] = {0};
    if (ssh_channel_request_pty_size_modes(channel_, term.c_str(), static_cast<int>(cols), static_cast<int>(rows),
                                           kNoModes, 0) != SSH_OK ||
        ssh_channel_request_shell(channel_) != SSH_OK) {
      return std::unexpected(conn_->error_text());
    }
    return {};
  });
  if (!started) return std::unexpected(DesktopError::async_ssh(started.error()));
  return {};
}

std::expected<void, DesktopError> AsyncShellChannel::resize(uint32_t cols, uint32_t rows) {
  auto sent = conn_->call([&](ssh_session) -> std::expected<void, std::string> {
    if (ssh_channel_change_pty_size(channel_, static_cast<int>(cols), static_cast<int>(rows)) != SSH_OK) {
      return std::unexpected(conn_->error_text());
    }
    return {};
  });
  if (!sent) return std::unexpected(DesktopError::async_ssh(sent.error()));
  return {};
}

std::expected<AsyncShellChannel::Written, DesktopError> AsyncShellChannel::write_some(
    std::span<const uint8_t> data) {
  auto written = conn_->call([&](ssh_session s) -> std::expected<Written, std::string> {
    // Once the server has ended the shell's side, input can no longer reach
    // it; while output is still unread libssh keeps the channel open, and a
    // write fails ("Remote channel is closed").
    if (remote_ended_ || ssh_channel_is_closed(channel_) != 0) return Written{0, WriteWait::kNone, true};
    return without_blocking(s, [&]() -> std::expected<Written, std::string> {
      // What libssh still holds goes first, as far as the socket takes it.
      if (write_pending(s) && ssh_blocking_flush(s, 0) == SSH_ERROR) return std::unexpected(conn_->error_text());
      if (write_pending(s)) return Written{0, WriteWait::kSocket};
      const uint32_t window = ssh_channel_window_size(channel_);
      if (window == 0) return Written{0, WriteWait::kWindow};
      const size_t most = std::min({data.size(), kMostPerWrite, static_cast<size_t>(window)});
      const int rc = ssh_channel_write(channel_, data.data(), static_cast<uint32_t>(most));
      if (rc < 0) {
        // The channel's end may have come in while libssh handled packets.
        if (ssh_is_connected(s) != 0 && (remote_ended_ || ssh_channel_is_closed(channel_) != 0)) {
          return Written{0, WriteWait::kNone, true};
        }
        return std::unexpected(conn_->error_text());
      }
      Written w{static_cast<size_t>(rc), WriteWait::kNone};
      if (w.taken < data.size()) {
        if (write_pending(s)) {
          w.wait = WriteWait::kSocket;
        } else if (ssh_channel_window_size(channel_) == 0) {
          w.wait = WriteWait::kWindow;
        } else if (w.taken == 0) {
          w.wait = WriteWait::kSession;
        }
      }
      return w;
    });
  });
  if (!written) return std::unexpected(DesktopError::async_ssh(written.error()));
  return *written;
}

std::expected<AsyncShellChannel::Read, DesktopError> AsyncShellChannel::read_some(std::span<char> buf) {
  auto read = conn_->call([&](ssh_session s) -> std::expected<Read, std::string> {
    const int rc = ssh_channel_read_nonblocking(channel_, buf.data(), static_cast<uint32_t>(buf.size()), 0);
    if (rc > 0) return Read{static_cast<size_t>(rc), false};
    if (rc == SSH_EOF) return Read{0, true};
    // A channel is also "closed" once the connection is gone: that is a
    // failure, not the shell's end.
    if (rc == SSH_ERROR || ssh_is_connected(s) == 0 || conn_->ended()) return std::unexpected(conn_->error_text());
    return Read{0, ssh_channel_is_closed(channel_) != 0};
  });
  if (!read) return std::unexpected(DesktopError::async_ssh(read.error()));
  return *read;
}

}  // namespace orvane::ssh
