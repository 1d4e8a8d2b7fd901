// The terminal thread: owns one blocking session and its shell channel, and
// serves them together with the command queue until the shell ends, the
// terminal is stopped, or something fails. Passes that move something follow
// each other at once; after one that moves nothing the thread sleeps in
// poll() on the session's socket, the queue and the stop flag until one of
// them wakes it or the next keepalive or silence check falls due, so a
// terminal at its prompt costs nothing.
#include <poll.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include <fmt/format.h>

#include "core/desktop_log.h"
#include "ssh/send_turn.h"
#include "ssh/terminal.h"
#include "ssh/texts.h"
#include "util/base64.h"
#include "util/poll_timeout.h"

namespace orvane::ssh {
namespace {

constexpr uint32_t kMinCols = 20;
constexpr uint32_t kMinRows = 8;
constexpr char kTerminalType[] = "xterm-256color";
constexpr size_t kReadBufferBytes = 16384;
constexpr char kKeepaliveLabel[] = "ssh terminal";

using Clock = std::chrono::steady_clock;

using Call = SendTurn::Call;

// The shell channel and what the loop keeps between passes.
class ShellPump {
 public:
  ShellPump(BlockingSshSession& session, LIBSSH2_CHANNEL* channel, SendTurn& turn)
      : session_(session), channel_(channel), turn_(turn) {}

  bool has_pending_input() const { return pos_ < pending_.size(); }

  // Queues bytes behind any pending input and writes what the channel takes.
  std::expected<bool, DesktopError> add_input(std::vector<uint8_t> bytes) {
    if (pending_.empty()) {
      pending_ = std::move(bytes);
    } else {
      pending_.insert(pending_.end(), bytes.begin(), bytes.end());
    }
    return write_pending();
  }

  // Writes as much pending input as the channel takes, while it is the
  // write's turn; true when it took any. A refusal because the channel would
  // block is no error: the bytes stay, in order, for the next pass, and a
  // write whose packet left only in part is made again with them first.
  std::expected<bool, DesktopError> write_pending() {
    bool took = false;
    while (pos_ < pending_.size() && turn_.may(Call::kWrite)) {
      const ssize_t n = libssh2_channel_write(channel_, reinterpret_cast<const char*>(pending_.data() + pos_),
                                              pending_.size() - pos_);
      turn_.made(Call::kWrite);
      if (n == LIBSSH2_ERROR_EAGAIN) {
        write_wait_dirs_ = libssh2_session_block_directions(session_.raw());
        break;
      }
      if (n < 0) return std::unexpected(DesktopError::io_message(session_.last_error().text()));
      pos_ += static_cast<size_t>(n);
      took = took || n > 0;
    }
    if (pos_ == pending_.size()) {
      pending_.clear();
      pos_ = 0;
    }
    return took;
  }

  // Requests a new pseudo-terminal size: true when sent, false when it has to
  // be asked again (the transport is still busy with an earlier packet).
  std::expected<bool, DesktopError> resize(uint32_t cols, uint32_t rows) {
    if (!turn_.may(Call::kResize)) return false;
    const int rc = libssh2_channel_request_pty_size_ex(channel_, static_cast<int>(std::max(cols, kMinCols)),
                                                       static_cast<int>(std::max(rows, kMinRows)), 0, 0);
    turn_.made(Call::kResize);
    if (rc == LIBSSH2_ERROR_EAGAIN) return false;
    if (rc != 0) return std::unexpected(session_.last_error());
    return true;
  }

  // Whether libssh2 holds something for the terminal that no socket will
  // announce: shell output or the channel's end of file that it took off the
  // socket while doing something else, or room in the server's window that
  // the channel read took in after pending input was refused for the lack
  // of it.
  bool libssh2_holds_more() const {
    if (libssh2_poll_channel_read(channel_, 0) != 0 || libssh2_channel_eof(channel_) != 0) return true;
    return has_pending_input() && (write_wait_dirs_ & LIBSSH2_SESSION_BLOCK_OUTBOUND) == 0 &&
           libssh2_channel_window_write_ex(channel_, nullptr) > 0;
  }

 private:
  BlockingSshSession& session_;
  LIBSSH2_CHANNEL* channel_;
  SendTurn& turn_;
  std::vector<uint8_t> pending_;
  size_t pos_ = 0;
  // What libssh2 waited on when it last refused pending input.
  int write_wait_dirs_ = 0;
};

// Sleeps until the session's socket is ready for what libssh2 waits on, a
// command or the sender's end reaches the queue, the stop flag is set, or
// `due` has come.
void wait_idle(const BlockingSshSession& session, const SendTurn& turn, const TerminalReceiver& receiver,
               const TerminalStopFlag& stop, Clock::time_point due) {
  const int fd = session.socket_fd();
  const bool for_room =
      turn.needs_room() || (libssh2_session_block_directions(session.raw()) & LIBSSH2_SESSION_BLOCK_OUTBOUND) != 0;
  pollfd p[3] = {{fd, 0, 0}, {receiver.wake_fd(), POLLIN, 0}, {stop.wake_fd(), POLLIN, 0}};
  if (for_room) p[0].events |= POLLOUT;
  // Output is read by the next pass's channel read, unless the read has to
  // wait for room in the socket (it must send a window adjustment first, or
  // it was held back): bytes already waiting in the socket then wake nothing
  // but a spin, and only the socket taking bytes again lets the read go on.
  int unread = 0;
  if (!for_room || (::ioctl(fd, FIONREAD, &unread) == 0 && unread == 0)) p[0].events |= POLLIN;
  (void)::poll(p, 3, poll_timeout_ms(due));  // an error shows in the next pass
}

void emit_output(Host& host, const std::string& id, const char* data, size_t len) {
  Json payload = Json::object();
  payload["id"] = id;
  payload["data"] = base64_encode(std::string_view(data, len));
  host.emit(texts::kEventTerminalOutput, payload);
}

// Runs the shell until it ends or the terminal is stopped. An error ends the
// terminal with status "error".
std::expected<void, DesktopError> run_shell(const std::string& id, const RemoteConfig& cfg, uint32_t cols,
                                            uint32_t rows, TerminalReceiver& receiver, TerminalStopFlag& stop,
                                            Host& host, const SessionTimings& timings) {
  auto session = open_ssh_session(cfg, timings);
  if (!session) return std::unexpected(session.error());
  // Non-blocking from the start: libssh2's blocking waits for the server's
  // answers would give up when the next keepalive falls due.
  session->set_blocking(false);
  auto channel = open_session_channel(*session);
  if (!channel) return std::unexpected(channel.error());
  LIBSSH2_CHANNEL* ch = channel->raw();
  if (auto r = finish_channel_request(*session, [&] {
        return libssh2_channel_request_pty_ex(ch, kTerminalType, sizeof kTerminalType - 1, nullptr, 0,
                                              static_cast<int>(std::max(cols, kMinCols)),
                                              static_cast<int>(std::max(rows, kMinRows)), 0, 0);
      });
      !r) {
    return r;
  }
  if (auto r = finish_channel_request(*session, [&] { return libssh2_channel_shell(ch); }); !r) return r;

  emit_ssh_terminal_status(host, id, texts::kStatusConnected, texts::kMessageConnected);
  SendTurn turn(*session);
  ShellPump pump(*session, ch, turn);
  std::optional<TerminalResize> pending_resize;
  char buf[kReadBufferBytes];
  bool looked_again = false;

  for (;;) {
    if (stop.is_set()) break;
    turn.begin_pass();
    bool active = false;

    if (pump.has_pending_input()) {
      auto took = pump.write_pending();
      if (!took) return std::unexpected(took.error());
      active = active || *took;
    }
    if (pending_resize) {
      auto sent = pump.resize(pending_resize->cols, pending_resize->rows);
      if (!sent) return std::unexpected(sent.error());
      if (*sent) {
        pending_resize.reset();
        active = true;
      }
    }

    // Commands in order; a resize that must be asked again holds back the
    // ones behind it. Whatever is sent from here on wakes the next wait.
    receiver.clear_wake();
    while (!pending_resize) {
      SshTerminalCommand command;
      const auto status = receiver.try_receive(command);
      if (status == TerminalReceiver::Status::kEmpty) break;
      if (status == TerminalReceiver::Status::kDisconnected) {
        stop.set();
        break;
      }
      if (auto* input = std::get_if<TerminalInput>(&command)) {
        if (input->bytes.empty()) continue;
        auto took = pump.add_input(std::move(input->bytes));
        if (!took) return std::unexpected(took.error());
        active = active || *took;
      } else if (auto* resize = std::get_if<TerminalResize>(&command)) {
        auto sent = pump.resize(resize->cols, resize->rows);
        if (!sent) return std::unexpected(sent.error());
        if (*sent) {
          active = true;
        } else {
          pending_resize = *resize;
        }
      } else {
        stop.set();
        break;
      }
    }

    ssize_t n = LIBSSH2_ERROR_EAGAIN;
    if (const auto most = turn.may_read(ch, sizeof buf)) {
      n = libssh2_channel_read(ch, buf, *most);
      turn.made(Call::kRead);
      // A read of nothing says 0 also before the channel's end of file.
      if (n == 0 && *most == 0) n = LIBSSH2_ERROR_EAGAIN;
    }
    if (n > 0) {
      emit_output(host, id, buf, static_cast<size_t>(n));
      if (libssh2_channel_eof(ch) != 0) break;
      looked_again = false;
      continue;
    }
    if (n < 0 && n != LIBSSH2_ERROR_EAGAIN) {
      return std::unexpected(DesktopError::io_message(session->last_error().text()));
    }
    if (libssh2_channel_eof(ch) != 0) break;
    if (active) {
      looked_again = false;
      continue;
    }
    const auto keepalive_due = session->next_keepalive_due();
    send_keepalive_if_due(*session, kKeepaliveLabel);
    // Keepalives ask for a reply, so a live server is never silent for
    // long; one that is has gone away without closing the connection.
    if (session->peer_gone()) {
      session->mark_broken();
      return std::unexpected(DesktopError::io(ETIMEDOUT));
    }
    // The wait ends only when a socket is ready. A keepalive call may have
    // read from the SSH socket (it finishes a key re-exchange under way), and
    // this pass's calls may have left something inside libssh2: one more
    // pass takes that in first. Once per wake-up, so that input libssh2
    // keeps refusing for a reason the socket will announce cannot spin.
    if (!looked_again && (Clock::now() >= keepalive_due || pump.libssh2_holds_more())) {
      looked_again = true;
      continue;
    }
    looked_again = false;
    wait_idle(*session, turn, receiver, stop, std::min(session->next_keepalive_due(), session->peer_silence_due()));
  }

  // Within the teardown bound, whatever the link still holds: a paste the
  // peer has not taken yet must not keep the terminal from ending.
  channel->close();
  return {};
}

}  // namespace

void run_ssh_terminal(std::string id, RemoteConfig cfg, uint32_t cols, uint32_t rows, TerminalReceiver receiver,
                      std::shared_ptr<TerminalStopFlag> stop, Host& host, SessionTimings timings) {
  desktop_log(fmt::format("ssh_terminal start id={} host={} port={}", id, cfg.host, cfg.port));
  emit_ssh_terminal_status(host, id, texts::kStatusConnecting, texts::kMessageConnecting);
  std::expected<void, DesktopError> result;
  {
    // The queue's receiving end goes before the last status, so that once the
    // front end sees the terminal end, writes to it fail as closed.
    TerminalReceiver rx = std::move(receiver);
    result = run_shell(id, cfg, cols, rows, rx, *stop, host, timings);
  }
  if (!result) {
    const std::string& text = display_desktop_error(result.error());
    desktop_log(fmt::format("ssh_terminal error id={}: {}", id, text));
    emit_ssh_terminal_status(host, id, texts::kStatusError, text);
    return;
  }
  emit_ssh_terminal_status(host, id, texts::kStatusClosed, texts::kMessageClosed);
}

}  // namespace orvane::ssh
