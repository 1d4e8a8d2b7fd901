#include "launch/install_run.h"

#include <libssh2.h>
#include <poll.h>

#include <cerrno>
#include <optional>

#include "launch/end_report.h"
#include "launch/install_output.h"
#include "launch/progress.h"
#include "launch/texts.h"
#include "ssh/exit_signal.h"
#include "ssh/send_turn.h"
#include "ssh/texts.h"

namespace orvane::launch {
namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kReadBufferBytes = 8192;
// The pause of a polling pass that read nothing; data ends it early.
constexpr int kIdlePauseMs = 80;

// Writes the wrapper's input and ends it. A wrapper that has already gone
// (no bash, say) refuses the data; that is not the run's failure: its output
// and exit status tell what happened.
std::expected<void, DesktopError> send_input(ssh::BlockingSshSession& session, LIBSSH2_CHANNEL* ch,
                                             std::string_view input) {
  while (!input.empty()) {
    auto n = ssh::finish_nonblocking_step_unbounded(
        session, [&] { return libssh2_channel_write(ch, input.data(), input.size()); });
    if (!n) return std::unexpected(n.error());
    if (*n < 0) return {};
    input.remove_prefix(static_cast<size_t>(*n));
  }
  auto eof = ssh::finish_nonblocking_step_unbounded(session, [&] { return libssh2_channel_send_eof(ch); });
  if (!eof) return std::unexpected(eof.error());
  return {};
}

// The pause between two passes that found nothing to read. Keepalives go out
// on libssh2's schedule; a server silent beyond the keepalive bounds is gone
// (ssh::server_stopped_answering), however long the script may run. While the
// reads wait for room in the socket (to adjust the window), only room or the
// server's next bytes end it early: bytes already waiting to be read would
// end every pause at once, so they are counted as heard instead.
std::expected<void, DesktopError> idle_pause(ssh::BlockingSshSession& session, const ssh::SendTurn& turn) {
  // What the server sends while the reads wait for room still counts as
  // hearing from it; new bytes on top of those waiting wake no poll, so
  // each pause looks.
  const int unread = session.note_unread();
  if (session.peer_gone()) {
    session.mark_broken();
    return std::unexpected(ssh::server_stopped_answering(session, texts::kWaitInstallScript));
  }
  (void)session.send_keepalive();  // a failure shows in the next read
  const bool for_room =
      turn.needs_room() || (libssh2_session_block_directions(session.raw()) & LIBSSH2_SESSION_BLOCK_OUTBOUND) != 0;
  pollfd p{session.socket_fd(), static_cast<short>(for_room ? POLLOUT : POLLIN), 0};
  if (unread == 0) p.events |= POLLIN;
  if (::poll(&p, 1, kIdlePauseMs) < 0 && errno != EINTR) return std::unexpected(DesktopError::io(errno));
  return {};
}

// Whether the server has said that the wrapper ended: an exit signal, or an
// exit status other than 0 (libssh2 cannot tell a 0 from none; a wrapper that
// ends with 0 has reported its end in-band first).
bool exit_reported(ssh::BlockingSshSession& session, LIBSSH2_CHANNEL* channel) {
  return libssh2_channel_get_exit_status(channel) != 0 || exit_signal(session, channel).has_value();
}

}  // namespace

std::expected<InstallRunResult, DesktopError> run_remote_install_script(ssh::BlockingSshSession& session,
                                                                        const InstallInvocation& invocation,
                                                                        Host& host,
                                                                        const InstallRunTimings& timings) {
  // Declared before the mode guard, so it is freed after the caller's mode is
  // back (its release is bounded by the session's teardown time-out).
  std::optional<ssh::BlockingSshChannel> channel;
  ssh::NonBlockingScope non_blocking(session);

  auto opened = ssh::open_session_channel(session, std::chrono::steady_clock::time_point::max());
  if (!opened) return std::unexpected(opened.error());
  channel.emplace(std::move(*opened));
  LIBSSH2_CHANNEL* ch = channel->raw();
  const std::string& command = invocation.command;
  auto exec = ssh::finish_nonblocking_step_unbounded(session, [&] {
    return libssh2_channel_process_startup(ch, "exec", 4, command.data(), static_cast<unsigned int>(command.size()));
  });
  if (!exec) return std::unexpected(exec.error());
  if (*exec != 0) return std::unexpected(session.last_error());

  const std::string nonce = make_install_nonce();
  if (auto sent = send_input(session, ch, install_input_with_nonce(nonce, invocation.secrets)); !sent) {
    return std::unexpected(sent.error());
  }

  const auto start = Clock::now();
  InstallOutputLines lines(host, texts::kRemoteInstallPrefix, invocation.redacted, start);
  auto heartbeat_at = start;
  EndReport reports[2] = {EndReport(nonce), EndReport(nonce)};
  std::optional<Clock::time_point> first_report_at;
  std::optional<Clock::time_point> both_reports_at;
  std::optional<Clock::time_point> exit_reported_at;
  char buf[kReadBufferBytes];

  // Each stream is blanked and split on its own: a read of one between two
  // reads of the other must not split a secret of either.
  const auto take = [&](int stream, std::string_view bytes, Clock::time_point now) {
    if (bytes.empty()) return;
    lines.feed(stream == 0 ? InstallOutputLines::Stream::kOutput : InstallOutputLines::Stream::kError, bytes, now);
  };

  // Both streams are read from one place: libssh2 keeps one window for both.
  ssh::SendTurn turn(session);
  bool reached_eof = false;
  for (;;) {
    bool got_data = false;
    turn.begin_pass();
    for (int stream = 0; stream < 2; ++stream) {
      const auto most = turn.may_read(ch, sizeof buf);
      if (!most) break;
      ssize_t n = session.read(
          [&] { return libssh2_channel_read_ex(ch, stream == 0 ? 0 : SSH_EXTENDED_DATA_STDERR, buf, *most); });
      turn.made(ssh::SendTurn::Call::kRead);
      if (n == 0 && *most == 0) n = LIBSSH2_ERROR_EAGAIN;  // a read of nothing says nothing
      if (n > 0) {
        got_data = true;
        take(stream, reports[stream].feed(std::string_view(buf, static_cast<size_t>(n))), Clock::now());
      } else if (n < 0 && n != LIBSSH2_ERROR_EAGAIN) {
        return std::unexpected(DesktopError::io_message(session.last_error().text()));
      }
    }
    if (libssh2_channel_eof(ch) != 0) {
      reached_eof = true;
      break;
    }

    const auto now = Clock::now();
    // The wrapper is gone without its end report (killed, say), and
    // something it started holds the output open: what the server still had
    // buffered arrives within the grace, nothing of the script after it.
    if (!exit_reported_at && exit_reported(session, ch)) exit_reported_at = now;
    if (exit_reported_at && now - *exit_reported_at >= timings.held_output_grace) break;
    if (reports[0].started() || reports[1].started()) {
      if (!first_report_at) first_report_at = now;
      if (reports[0].status() && reports[1].status() && !both_reports_at) both_reports_at = now;
      // The script is over; what keeps the channel open is something it
      // started. Its output is no longer the script's.
      if ((both_reports_at && now - *both_reports_at >= timings.held_output_grace) ||
          now - *first_report_at >= timings.end_report_wait) {
        break;
      }
    }
    if (got_data) continue;

    if (now - heartbeat_at >= timings.heartbeat_interval) {
      lines.show(texts::kInstallHeartbeat);
      heartbeat_at = now;
    }
    if (auto w = idle_pause(session, turn); !w) return std::unexpected(w.error());
  }

  const auto now = Clock::now();
  for (int stream = 0; stream < 2; ++stream) take(stream, reports[stream].flush(), now);
  lines.finish();

  InstallRunResult result;
  result.output = lines.output();
  if (!reached_eof) {
    const auto reported = reports[0].status() ? reports[0].status() : reports[1].status();
    if (reported) {
      result.exit_status = *reported;
      return result;
    }
    if (exit_reported_at) {
      if (auto signal = exit_signal(session, ch)) {
        return std::unexpected(DesktopError::message(ssh::texts::kKilledBySignal + *signal + ": " + result.output));
      }
      result.exit_status = libssh2_channel_get_exit_status(ch);
      return result;
    }
    // The end of the script is known, its status is not: never a success.
    return std::unexpected(DesktopError::message(texts::kInstallNoExitStatus + result.output));
  }

  auto closed = ssh::finish_nonblocking_step_unbounded(session, [&] { return libssh2_channel_wait_closed(ch); });
  if (!closed) return std::unexpected(closed.error());
  if (*closed != 0) return std::unexpected(session.last_error());
  // A wrapper killed by a signal reports no exit status; libssh2 then says 0,
  // which would make a failed install look like a success.
  if (auto signal = exit_signal(session, ch)) {
    return std::unexpected(DesktopError::message(ssh::texts::kKilledBySignal + *signal + ": " + result.output));
  }
  result.exit_status = libssh2_channel_get_exit_status(ch);
  return result;
}

}  // namespace orvane::launch
