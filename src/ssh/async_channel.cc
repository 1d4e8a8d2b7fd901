/*
 * Runs a remote command by turning libssh's callbacks into queued messages. open() registers the
 * inbox with the connection and opens the channel with the callbacks already attached; exec() then
 * sends the command, and the reader takes what arrives through next_message(). The callbacks hold
 * a raw pointer to the inbox, so the destructor detaches them before the inbox reference is
 * dropped.
 */
#include "ssh/async_channel.h"

#include <string>

#include "ssh/async_channel_open.h"

namespace orvane::ssh {
namespace {

// The channel callbacks run on the connection's owner thread whenever libssh
// processes a packet for the channel; they hand everything to the inbox.
ChannelInbox& inbox_of(void* userdata) { return *static_cast<ChannelInbox*>(userdata); }

int on_data(ssh_session, ssh_channel, void* data, uint32_t len, int is_stderr, void* userdata) {
  inbox_of(userdata).push(ChannelMessage{is_stderr != 0 ? ChannelMessageKind::kExtendedData : ChannelMessageKind::kData,
                                         std::string(static_cast<const char*>(data), len), 0});
  // Reports the whole block as consumed, so libssh keeps no part of it in its own channel buffer.
  return static_cast<int>(len);
}

void on_eof(ssh_session, ssh_channel, void* userdata) {
  inbox_of(userdata).push(ChannelMessage{ChannelMessageKind::kEof, {}, 0});
}

void on_close(ssh_session, ssh_channel, void* userdata) {
  inbox_of(userdata).push(ChannelMessage{ChannelMessageKind::kClose, {}, 0});
}

// A negative status wraps here, -1 to 4294967295; async_exec_command casts it back to -1.
void on_exit_status(ssh_session, ssh_channel, int status, void* userdata) {
  inbox_of(userdata).push(ChannelMessage{ChannelMessageKind::kExitStatus, {}, static_cast<uint32_t>(status)});
}

}  // namespace

AsyncExecChannel::AsyncExecChannel(AsyncSshHandle conn, std::shared_ptr<ChannelInbox> inbox)
    : conn_(std::move(conn)), inbox_(std::move(inbox)) {
  ssh_callbacks_init(&callbacks_);
  callbacks_.userdata = inbox_.get();
  callbacks_.channel_data_function = on_data;
  callbacks_.channel_eof_function = on_eof;
  callbacks_.channel_close_function = on_close;
  callbacks_.channel_exit_status_function = on_exit_status;
}

std::expected<std::unique_ptr<AsyncExecChannel>, DesktopError> AsyncExecChannel::open(AsyncSshHandle conn) {
  std::unique_ptr<AsyncExecChannel> ch(new AsyncExecChannel(conn, std::make_shared<ChannelInbox>()));
  // Registered before the open, so a connection that ends meanwhile, or has ended already, also
  // ends this inbox and no reader waits on it forever.
  conn->watch_inbox(ch->inbox_);
  auto opened = open_async_session_channel(*conn, &ch->callbacks_);
  // channel_ is still null here, so the destructor skips the free; the failed open has already
  // freed its channel.
  if (!opened) return std::unexpected(DesktopError::async_ssh(opened.error()));
  ch->channel_ = *opened;
  return ch;
}

AsyncExecChannel::~AsyncExecChannel() {
  // Sends the channel close without waiting, so a dead server cannot hold
  // us here.
  if (channel_ != nullptr) free_async_channel(*conn_, channel_, &callbacks_);
  inbox_->end();
}

std::expected<void, DesktopError> AsyncExecChannel::exec(std::string_view command) {
  // libssh takes a C string, and a string_view need not be null-terminated.
  const std::string cmd(command);
  auto sent = conn_->call([&](ssh_session) -> std::expected<void, std::string> {
    if (ssh_channel_request_exec(channel_, cmd.c_str()) != SSH_OK) return std::unexpected(conn_->error_text());
    return {};
  });
  if (!sent) return std::unexpected(DesktopError::async_ssh(sent.error()));
  return {};
}

ChannelMessage AsyncExecChannel::next_message(std::chrono::milliseconds timeout) { return inbox_->next(timeout); }

ChannelMessage AsyncExecChannel::next_message() { return inbox_->next(); }

}  // namespace orvane::ssh
