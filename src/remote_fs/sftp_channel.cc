/*
 * Carries the bytes of one SFTP subsystem channel between libssh and a client thread. Inward, the
 * callbacks turn data, EOF and close into inbox messages, which the reader takes with next().
 * Outward, write_some offers bytes to libssh through the connection's call(); when it returns 0,
 * the writer waits on that same inbox, which on_writable nudges. The other methods work on
 * channel_, so they need an open() that succeeded.
 */
#include "remote_fs/sftp_channel.h"

#include <algorithm>

#include "ssh/async_channel_open.h"
#include "ssh/tcp_state.h"

namespace orvane::remote_fs {
namespace {

ssh::ChannelInbox& inbox_of(void* userdata) { return *static_cast<ssh::ChannelInbox*>(userdata); }

int on_data(ssh_session, ssh_channel, void* data, uint32_t len, int is_stderr, void* userdata) {
  // The subsystem's standard error carries nothing of the protocol.
  if (is_stderr == 0) {
    inbox_of(userdata).push(
        ssh::ChannelMessage{ssh::ChannelMessageKind::kData, std::string(static_cast<const char*>(data), len), 0});
  }
  // Dropped stderr bytes are claimed too: libssh keeps whatever a data callback does not consume,
  // so returning less would leave them in its buffer.
  return static_cast<int>(len);
}

void on_eof(ssh_session, ssh_channel, void* userdata) {
  inbox_of(userdata).push(ssh::ChannelMessage{ssh::ChannelMessageKind::kEof, {}, 0});
}

void on_close(ssh_session, ssh_channel, void* userdata) {
  inbox_of(userdata).push(ssh::ChannelMessage{ssh::ChannelMessageKind::kClose, {}, 0});
}

// The server's window grew from nothing: a write that waited may go on.
int on_writable(ssh_session, ssh_channel, uint32_t, void* userdata) {
  inbox_of(userdata).nudge();
  return 0;
}

// The most one write_some hands libssh.
constexpr size_t kMostHandedAtOnce = 1u << 20;

}  // namespace

SftpChannel::SftpChannel(ssh::AsyncSshHandle conn, std::shared_ptr<ssh::ChannelInbox> inbox)
    : conn_(std::move(conn)), inbox_(std::move(inbox)) {
  ssh_callbacks_init(&callbacks_);
  // A bare pointer: it stays valid because this object shares ownership of the inbox and the
  // destructor frees the channel before its members go.
  callbacks_.userdata = inbox_.get();
  callbacks_.channel_data_function = on_data;
  callbacks_.channel_eof_function = on_eof;
  callbacks_.channel_close_function = on_close;
  callbacks_.channel_write_wontblock_function = on_writable;
}

std::expected<std::unique_ptr<SftpChannel>, DesktopError> SftpChannel::open(ssh::AsyncSshHandle conn) {
  std::unique_ptr<SftpChannel> ch(new SftpChannel(conn, std::make_shared<ssh::ChannelInbox>()));
  conn->watch_inbox(ch->inbox_);
  conn->nudge_when_drained(ch->inbox_);
  auto opened = ssh::open_async_session_channel(
      *conn, &ch->callbacks_, [](ssh_channel channel) { return ssh_channel_request_subsystem(channel, "sftp"); });
  if (!opened) return std::unexpected(DesktopError::async_ssh(opened.error()));
  // Set only on success, so after a failed open the destructor finds null and skips the free.
  ch->channel_ = *opened;
  return ch;
}

SftpChannel::~SftpChannel() {
  if (channel_ != nullptr) ssh::free_async_channel(*conn_, channel_, &callbacks_);
  inbox_->end();
}

std::expected<size_t, std::string> SftpChannel::write_some(std::string_view bytes) {
  return conn_->call([&](ssh_session s) -> std::expected<size_t, std::string> {
    if (conn_->ended()) return std::unexpected(conn_->error_text());
    if (bytes.empty() || (ssh_get_status(s) & SSH_WRITE_PENDING) != 0) return size_t{0};
    const uint32_t window = ssh_channel_window_size(channel_);
    // The smallest of the three: 3 MiB offered against a 2 MiB window gives 1 MiB, against a 32
    // KiB window 32 KiB.
    const auto chunk = static_cast<uint32_t>(std::min<size_t>({bytes.size(), window, kMostHandedAtOnce}));
    if (chunk == 0) return size_t{0};
    // Without blocking: libssh packs what the window takes and keeps what
    // the socket does not take at once for the owner, which sends it when
    // the socket has room.
    ssh_set_blocking(s, 0);
    const int n = ssh_channel_write(channel_, bytes.data(), chunk);
    // Restored before n is checked, so the error return leaves the session blocking as well.
    ssh_set_blocking(s, 1);
    if (n < 0) return std::unexpected(conn_->error_text());
    return static_cast<size_t>(n);
  });
}

SftpChannel::Room SftpChannel::room() {
  return conn_->call([&](ssh_session s) {
    Room r;
    r.drained = (ssh_get_status(s) & SSH_WRITE_PENDING) == 0;
    r.window = conn_->ended() ? 0 : ssh_channel_window_size(channel_);
    if (r.drained) {
      // While libssh still holds bytes, the socket's count would fall short of where ours end.
      if (const auto sent = ssh::socket_send_state(conn_->socket_fd())) r.stream_end = sent->written();
    }
    return r;
  });
}

void SftpChannel::send_eof() {
  conn_->call([this](ssh_session s) {
    ssh_set_blocking(s, 0);
    (void)ssh_channel_send_eof(channel_);
    ssh_set_blocking(s, 1);
  });
}

}  // namespace orvane::remote_fs
