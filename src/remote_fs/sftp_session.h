#pragma once
// The SFTP session opener every remote file operation starts with: one SSH
// connection of the asynchronous stack, the remote home from a short remote
// command, and an SFTP client on a second channel. Nothing is pooled: the
// caller owns the context and releases it (connection, channels and all)
// when its operation ends.
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>

#include "core/desktop_error.h"
#include "core/remote_config.h"
#include "remote_fs/sftp_client.h"
#include "ssh/async_session.h"

namespace orvane::remote_fs {

struct SftpSessionOptions {
  ssh::AsyncSshTimings ssh{};
  // Longest silence while the home command runs.
  std::chrono::milliseconds home_timeout{8'000};
  // Longest silence before an SFTP reply (the handshake included).
  std::chrono::milliseconds response_timeout{SftpClient::kDefaultResponseTimeout};
  // Longest the removal of a temporary file that a failed or stopped write
  // left may take (remove_left_temporary), the login of a connection of its
  // own included where the write's connection is gone; time in which our
  // bytes queued ahead of it still cross a slow link is not counted. Well
  // inside the program's shutdown bound, which cancels operations too (a
  // cancel ends the removal's wait on the write's connection at once).
  std::chrono::milliseconds cleanup_bound{3'000};
  // False: the home command is not run and the session's home stays empty,
  // for a session that names every path in full (remove_on_fresh_session),
  // which then spends no round trips of a slow link on it.
  bool resolve_home = true;
};

// One open session. Move-only; destroying it closes the SFTP channel and the
// connection without waiting for the server.
struct SftpSessionContext {
  ssh::AsyncSshHandle conn;
  std::unique_ptr<SftpClient> sftp;
  // The remote user's home, trimmed, never empty (unless the options said
  // not to resolve it).
  std::string home;
  // Shuts the connection down when the opener's stop token is requested.
  std::unique_ptr<std::stop_callback<std::function<void()>>> on_stop;

  SftpSessionContext() = default;
  SftpSessionContext(SftpSessionContext&&) = default;
  SftpSessionContext& operator=(SftpSessionContext&&) = default;
  ~SftpSessionContext();
};

// Connects and authenticates (connect_ssh), runs `printf %s "$HOME"` on a
// first channel (at most `home_timeout` of silence between messages:
// "解析远端 HOME 超时"; non-zero exit or nothing after the output's last line
// end: "无法解析远端用户目录"; output beyond 64 KiB is not kept), then starts
// SFTP on a second channel. The home is the output after its last line end,
// trimmed, so that lines a login script prints first are not taken for it.
// Errors as DesktopError: connect_ssh's unchanged, the channels' as
// async_ssh, the two home texts as messages, the SFTP handshake's as other.
// `stop` ends the attempt, and later the session's connection, at once; the
// operation then fails with the connection's end reason. Blocks the calling
// thread; any number may run at once.
std::expected<SftpSessionContext, DesktopError> open_sftp_session(const RemoteConfig& cfg, std::stop_token stop = {},
                                                                  const SftpSessionOptions& options = {});

// Removes the remote file `path` on a session of its own (open_sftp_session
// with `options`), for a file that a write left behind where its own
// connection can no longer remove it: a cancel or the program's shutdown has
// shut it, the link failed under it, or it is stuck (remove_left_temporary).
// Ends within options.cleanup_bound, the login included: a timer owned by
// the call stops the connection when it is due and is joined on return;
// `stop` ends it at once. True when the file is gone (removed, or the server
// knows no such file). Blocks the calling thread.
bool remove_on_fresh_session(const RemoteConfig& cfg, const std::string& path, const SftpSessionOptions& options = {},
                             std::stop_token stop = {});

}  // namespace orvane::remote_fs
