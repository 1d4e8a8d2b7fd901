/*
 * Runs a command to completion and gathers its result. The channel's messages are sorted into two
 * byte buffers and a status until the channel closes, and only then is the text converted and
 * joined.
 */
#include "ssh/async_exec.h"

#include <string>

#include "ssh/async_channel.h"
#include "ssh/async_connect.h"
#include "ssh/text_util.h"
#include "util/utf8.h"

namespace orvane::ssh {

std::expected<RemoteCommandOutput, DesktopError> async_exec_command(const AsyncSshHandle& conn,
                                                                    std::string_view command) {
  auto channel = AsyncExecChannel::open(conn);
  if (!channel) return std::unexpected(channel.error());
  if (auto sent = (*channel)->exec(command); !sent) return std::unexpected(sent.error());

  std::string out;
  std::string err;
  RemoteCommandOutput result;
  bool closed = false;
  while (!closed) {
    ChannelMessage m = (*channel)->next_message();
    switch (m.kind) {
      case ChannelMessageKind::kData:
        out += m.data;
        break;
      case ChannelMessageKind::kExtendedData:
        err += m.data;
        break;
      case ChannelMessageKind::kExitStatus:
        result.exit_status = static_cast<int32_t>(m.exit_status);
        break;
      case ChannelMessageKind::kClose:
        closed = true;
        break;
      // When the connection itself has ended, the output gathered so far is dropped and its end
      // reason is returned instead.
      case ChannelMessageKind::kEnded:
        if (conn->ended()) return std::unexpected(DesktopError::async_ssh(conn->end_reason()));
        closed = true;
        break;
      // End of data does not stop the loop, since the exit status and the close may still follow
      // it.
      case ChannelMessageKind::kEof:
      case ChannelMessageKind::kTimedOut:
        break;
    }
  }
  // Converted only once complete, because a multi-byte character may be split between two
  // messages. With out "a" and err "b" the result is "a\nb"; a blank err adds nothing.
  result.output = utf8_lossy(out);
  if (!trim_unicode(err).empty()) result.output += "\n" + utf8_lossy(err);
  return result;
}

std::expected<RemoteCommandOutput, DesktopError> async_run_command(const RemoteConfig& cfg, std::string_view command) {
  auto conn = connect_ssh(cfg);
  if (!conn) return std::unexpected(conn.error());
  return async_exec_command(*conn, command);
}

}  // namespace orvane::ssh
