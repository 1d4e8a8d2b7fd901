/*
 * Builds an SFTP session on a new channel of a shared connection and frees it again, with each
 * libssh step inside one job on the owner thread. Ownership moves from the bare channel to the
 * SFTP session, then to the returned object.
 */
#include "ssh/async_sftp.h"

#include <string>
#include <variant>

#include "ssh/async_texts.h"

namespace orvane::ssh {

std::expected<std::unique_ptr<AsyncSftpSession>, DesktopError> AsyncSftpSession::open(AsyncSshHandle conn) {
  std::unique_ptr<AsyncSftpSession> out(new AsyncSftpSession(conn));
  auto opened = conn->call([&](ssh_session s) -> std::expected<void, DesktopError> {
    ssh_channel channel = ssh_channel_new(s);
    if (channel == nullptr) return std::unexpected(DesktopError::async_ssh(conn->error_text()));
    if (ssh_channel_open_session(channel) != SSH_OK || ssh_channel_request_subsystem(channel, "sftp") != SSH_OK) {
      // The text is copied before the channel is freed, because it describes the last libssh call
      // and the free makes further ones.
      DesktopError e = DesktopError::async_ssh(conn->error_text());
      ssh_channel_free(channel);
      return std::unexpected(std::move(e));
    }
    sftp_session sftp = sftp_new_channel(s, channel);
    if (sftp == nullptr) {
      DesktopError e = DesktopError::other(conn->error_text());
      ssh_channel_free(channel);
      return std::unexpected(std::move(e));
    }
    if (sftp_init(sftp) != SSH_OK) {
      // Read before sftp_free, which takes the channel with it.
      const bool channel_failed =
          conn->ended() || ssh_channel_is_eof(channel) != 0 || ssh_channel_is_closed(channel) != 0;
      std::string text = conn->error_text();
      if (channel_failed) text = async_texts::kSftpIoPrefix + text;
      sftp_free(sftp);  // frees the channel too
      return std::unexpected(DesktopError::other(std::move(text)));
    }
    out->sftp_ = sftp;
    return {};
  });
  // sftp_ is still null here, so destroying `out` makes no libssh call.
  if (!opened) return std::unexpected(opened.error());
  return out;
}

AsyncSftpSession::~AsyncSftpSession() {
  if (sftp_ == nullptr) return;
  conn_->call([this](ssh_session s) {
    // Blocking mode belongs to the whole session, so it is restored for the other channels' calls.
    ssh_set_blocking(s, 0);
    sftp_free(sftp_);
    ssh_set_blocking(s, 1);
  });
}

}  // namespace orvane::ssh
