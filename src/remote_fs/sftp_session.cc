/*
 * Builds a ready SFTP session in steps: log in, tie the caller's stop token to the connection,
 * optionally ask the remote shell for the home directory, then open the SFTP client. The
 * connection is shared by the home probe and the client, and the first step that fails returns its
 * error. A separate removal call runs the same steps on a connection of its own, under a time
 * bound, to delete one path.
 */
#include "remote_fs/sftp_session.h"

#include <algorithm>

#include "remote_fs/texts.h"
#include "ssh/async_channel.h"
#include "ssh/async_connect.h"
#include "ssh/async_texts.h"
#include "ssh/text_util.h"
#include "util/deadline_timer.h"
#include "util/utf8.h"

namespace orvane::remote_fs {
namespace {

// The home is one short line; a login script that floods standard output
// must not fill memory.
constexpr size_t kMaxHomeOutputBytes = 64 * 1024;

// Runs the home command on its own exec channel and collects output until EOF, close or end. The
// timeout is passed to each wait for a message, so it restarts whenever one arrives.
std::expected<std::string, DesktopError> resolve_home(const ssh::AsyncSshHandle& conn,
                                                      std::chrono::milliseconds timeout) {
  auto channel = ssh::AsyncExecChannel::open(conn);
  if (!channel) return std::unexpected(channel.error());
  if (auto sent = (*channel)->exec(texts::kHomeCommand); !sent) return std::unexpected(sent.error());
  std::string out;
  std::optional<uint32_t> exit_status;
  for (bool done = false; !done;) {
    ssh::ChannelMessage m = (*channel)->next_message(timeout);
    switch (m.kind) {
      case ssh::ChannelMessageKind::kData:
        // Output past the cap is dropped but still read, so the loop reaches the channel's end:
        // with 65,000 bytes held, a 1,000-byte message adds only 536.
        if (out.size() < kMaxHomeOutputBytes) out += m.data.substr(0, kMaxHomeOutputBytes - out.size());
        break;
      case ssh::ChannelMessageKind::kExitStatus:
        exit_status = m.exit_status;
        break;
      case ssh::ChannelMessageKind::kEof:
      case ssh::ChannelMessageKind::kClose:
      case ssh::ChannelMessageKind::kEnded:
        done = true;
        break;
      case ssh::ChannelMessageKind::kTimedOut:
        return std::unexpected(DesktopError::message(texts::kHomeTimeout));
      case ssh::ChannelMessageKind::kExtendedData:
        break;
    }
  }
  const std::string home(ssh::home_from_probe_output(utf8_lossy(out)));
  // A missing exit status is accepted, since EOF may end the loop before one arrives; the output
  // then decides alone.
  if ((exit_status && *exit_status != 0) || home.empty()) {
    return std::unexpected(DesktopError::message(texts::kHomeUnresolved));
  }
  return home;
}

}  // namespace

SftpSessionContext::~SftpSessionContext() {
  // The stop hook goes first, so it never sees a half-destroyed session.
  on_stop.reset();
  // The client goes before the connection its channel runs on.
  sftp.reset();
  conn.reset();
}

std::expected<SftpSessionContext, DesktopError> open_sftp_session(const RemoteConfig& cfg, std::stop_token stop,
                                                                  const SftpSessionOptions& options) {
  auto conn = ssh::connect_ssh_with(cfg, options.ssh, stop);
  if (!conn) return std::unexpected(conn.error());
  SftpSessionContext ctx;
  ctx.conn = *conn;
  std::weak_ptr<ssh::AsyncSshConnection> weak = ctx.conn;
  // If stop was already requested, the callback runs right here. The weak pointer keeps the hook
  // from prolonging the connection's life.
  ctx.on_stop = std::make_unique<std::stop_callback<std::function<void()>>>(stop, std::function<void()>([weak] {
    if (auto c = weak.lock()) c->shut_down(ssh::async_texts::kCancelled);
  }));
  if (options.resolve_home) {
    auto home = resolve_home(ctx.conn, options.home_timeout);
    if (!home) return std::unexpected(home.error());
    ctx.home = std::move(*home);
  }
  auto client = SftpClient::open(ctx.conn, options.response_timeout);
  if (!client) return std::unexpected(client.error());
  (*client)->set_response_timeout(options.response_timeout);
  ctx.sftp = std::move(*client);
  return ctx;
}

bool remove_on_fresh_session(const RemoteConfig& cfg, const std::string& path, const SftpSessionOptions& options,
                             std::stop_token caller_stop) {
  // The bound: a timer of this call's own stops the connection (the login
  // included) when it is due, and is stopped and joined on return; so does
  // the caller's stop.
  std::stop_source stop;
  // Both callbacks refer to `stop`, so it must be declared before them and be destroyed after
  // them.
  std::stop_callback on_caller_stop(caller_stop, [&stop] { stop.request_stop(); });
  DeadlineTimer timer(std::chrono::steady_clock::now() + options.cleanup_bound, [&stop] { stop.request_stop(); });
  SftpSessionOptions bounded = options;
  bounded.response_timeout = std::min(bounded.response_timeout, bounded.cleanup_bound);
  // The path is the write's own, already resolved.
  bounded.resolve_home = false;
  auto fresh = open_sftp_session(cfg, stop.get_token(), bounded);
  if (!fresh) return false;
  auto removed = fresh->sftp->remove(path);
  // A file already gone counts as removed; a failure without a status, such as a time-out, does
  // not.
  return removed || removed.error().status == sftp::kFxNoSuchFile;
}

}  // namespace orvane::remote_fs
