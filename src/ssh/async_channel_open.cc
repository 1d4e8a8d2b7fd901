/*
 * Opens and frees session channels through the connection's call(), which supplies the session.
 * Callbacks are attached before the open and removed before the free.
 */
#include "ssh/async_channel_open.h"

namespace orvane::ssh {

std::expected<ssh_channel, std::string> open_async_session_channel(AsyncSshConnection& conn,
                                                                    ssh_channel_callbacks callbacks,
                                                                    const std::function<int(ssh_channel)>& request) {
  return conn.call([&](ssh_session s) -> std::expected<ssh_channel, std::string> {
    ssh_channel channel = ssh_channel_new(s);
    if (channel == nullptr) return std::unexpected(conn.error_text());
    ssh_set_channel_callbacks(channel, callbacks);
    if (ssh_channel_open_session(channel) != SSH_OK || (request && request(channel) != SSH_OK)) {
      // Copied before the cleanup, whose libssh calls could replace the session's error text.
      std::string text = conn.error_text();
      ssh_remove_channel_callbacks(channel, callbacks);
      ssh_channel_free(channel);
      return std::unexpected(std::move(text));
    }
    return channel;
  });
}

void free_async_channel(AsyncSshConnection& conn, ssh_channel channel, ssh_channel_callbacks callbacks) {
  conn.call([&](ssh_session s) {
    ssh_set_blocking(s, 0);
    ssh_remove_channel_callbacks(channel, callbacks);
    ssh_channel_free(channel);
    // The session is shared by its channels: left non-blocking, a later open could return
    // SSH_AGAIN, which the open above treats as a failure.
    ssh_set_blocking(s, 1);
  });
}

}  // namespace orvane::ssh
