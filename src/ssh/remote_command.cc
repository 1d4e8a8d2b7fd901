#include "ssh/remote_command.h"

#include <libssh2.h>

#include <fmt/format.h>

#include "core/texts.h"
#include "ssh/exit_signal.h"
#include "ssh/send_turn.h"
#include "ssh/text_util.h"
#include "ssh/texts.h"
#include "util/utf8.h"

namespace orvane::ssh {
namespace {

constexpr size_t kReadChunkBytes = 32 * 1024;

// The output as callers see it: standard output, then standard error when it
// is not blank.
std::string combined_output(const RemoteCommandStreams& streams) {
  std::string output = streams.standard_output;
  if (!trim_unicode(streams.standard_error).empty()) {
    output += '\n';
    output += streams.standard_error;
  }
  return output;
}

// Reads standard output and standard error to their ends, side by side, so
// that neither can stall the command by filling its window. Both are read
// from one place (libssh2 keeps one window for both), taking turns as
// send_turn.h says.
std::expected<std::pair<std::string, std::string>, DesktopError> read_both_streams(BlockingSshSession& session,
                                                                                 LIBSSH2_CHANNEL* channel) {
  std::string streams[2];
  bool ended[2] = {false, false};
  char buf[kReadChunkBytes];
  SendTurn turn(session);
  while (!ended[0] || !ended[1]) {
    bool progressed = false;
    turn.begin_pass();
    for (int stream = 0; stream < 2; ++stream) {
      if (ended[stream]) continue;
      const auto most = turn.may_read(channel, sizeof buf);
      if (!most) break;
      const ssize_t n = session.read(
          [&] { return libssh2_channel_read_ex(channel, stream == 0 ? 0 : SSH_EXTENDED_DATA_STDERR, buf, *most); });
      turn.made(SendTurn::Call::kRead);
      if (n > 0) {
        streams[stream].append(buf, static_cast<size_t>(n));
        progressed = true;
      } else if (n == 0 && *most == 0) {
        // A read of nothing says 0 also before the stream's end.
      } else if (n == 0) {
        ended[stream] = true;
        progressed = true;
      } else if (n != LIBSSH2_ERROR_EAGAIN) {
        return std::unexpected(DesktopError::io_message(session.last_error().text()));
      }
    }
    if (!progressed) {
      const auto bound = WaitBound(std::chrono::steady_clock::time_point::max()).waiting_for(texts::kWaitRemoteCommand);
      auto w = turn.needs_room() ? wait_for_session_room(session, bound) : wait_for_session_socket(session, bound);
      if (!w) return std::unexpected(w.error());
    }
  }
  return std::pair{std::move(streams[0]), std::move(streams[1])};
}

}  // namespace

std::string shell_quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\"'\"'";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

std::expected<RemoteCommandStreams, DesktopError> run_remote_command_streams(BlockingSshSession& session,
                                                                           std::string_view command) {
  // Freed after the caller's mode is back, within the session's teardown
  // bound: on a failure the server may not close it for a long time.
  std::optional<BlockingSshChannel> channel;
  // Driven by polling, so that a command that is merely quiet runs on while
  // the server answers keepalives, and one whose server has gone ends within
  // the keepalive bounds (libssh2's blocking waits would give up after one
  // keepalive interval of quiet, or never).
  NonBlockingScope non_blocking(session);

  auto opened = open_session_channel(session, std::chrono::steady_clock::time_point::max());
  if (!opened) return std::unexpected(opened.error());
  channel.emplace(std::move(*opened));
  LIBSSH2_CHANNEL* ch = channel->raw();
  const auto bound = WaitBound(std::chrono::steady_clock::time_point::max()).waiting_for(texts::kWaitRemoteCommand);
  auto exec = finish_nonblocking_step(
      session,
      [&] {
        return libssh2_channel_process_startup(ch, "exec", 4, command.data(),
                                               static_cast<unsigned int>(command.size()));
      },
      bound);
  if (!exec) return std::unexpected(exec.error());
  if (*exec != 0) return std::unexpected(session.last_error());

  auto streams = read_both_streams(session, ch);
  if (!streams) return std::unexpected(streams.error());
  auto& [out, err] = *streams;
  if (!is_valid_utf8(out) || !is_valid_utf8(err)) {
    return std::unexpected(DesktopError::io_message(orvane::texts::kNotUtf8));
  }

  auto closed = finish_nonblocking_step(session, [&] { return libssh2_channel_wait_closed(ch); }, bound);
  if (!closed) return std::unexpected(closed.error());
  if (*closed != 0) return std::unexpected(session.last_error());

  RemoteCommandStreams result{libssh2_channel_get_exit_status(ch), std::move(out), std::move(err)};
  // The server reports a signal instead of an exit status; libssh2 then says
  // 0, which would make a killed command look like a success.
  if (auto signal = exit_signal(session, ch)) {
    return std::unexpected(DesktopError::message(texts::kKilledBySignal + *signal + ": " + combined_output(result)));
  }
  return result;
}

std::expected<RemoteCommandOutput, DesktopError> run_remote_command(BlockingSshSession& session,
                                                                    std::string_view command) {
  auto streams = run_remote_command_streams(session, command);
  if (!streams) return std::unexpected(streams.error());
  return RemoteCommandOutput{streams->exit_status, combined_output(*streams)};
}

std::expected<std::string, DesktopError> resolve_remote_home(BlockingSshSession& session) {
  auto r = run_remote_command_streams(session, "printf %s \"$HOME\"");
  if (!r) return std::unexpected(r.error());
  // From standard output alone: a shell whose start-up files write to
  // standard error (a locale warning, a line of ~/.bashrc) must not turn
  // that text into the path, or into a failure.
  const std::string_view home = home_from_probe_output(r->standard_output);
  if (r->exit_status == 0 && !home.empty()) return std::string(home);
  return std::unexpected(DesktopError::message(texts::kRemoteHomeFailed + combined_output(*r)));
}

std::expected<std::string, DesktopError> expand_remote_tilde(BlockingSshSession& session, std::string_view path) {
  const std::string_view trimmed = trim_unicode(path);
  if (trimmed.empty()) return std::string();
  if (trimmed == "~") return resolve_remote_home(session);
  if (trimmed.starts_with("~/")) {
    auto home = resolve_remote_home(session);
    if (!home) return std::unexpected(home.error());
    std::string_view base = *home;
    while (base.ends_with('/')) base.remove_suffix(1);
    return fmt::format("{}/{}", base, trimmed.substr(2));
  }
  return std::string(trimmed);
}

}  // namespace orvane::ssh
