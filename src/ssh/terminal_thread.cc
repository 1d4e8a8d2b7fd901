// The terminal thread: owns one connection of the asynchronous stack and the
// shell channel on it, and serves them together with the command queue until
// the shell ends, the terminal is stopped, or something fails. Passes that
// move something follow each other at once; after one that moves nothing the
// thread sleeps in poll() until the channel, the queue or the stop flag wakes
// it, so a terminal at its prompt costs nothing. The connection's own threads
// take in what the server sends, answer it, send the keepalives and end a
// server that has gone silent.
//
// Output waits for the page, as a terminal emulator's pty waits for the
// emulator: the thread reads the channel only while the pages hold less
// than kTerminalOutputBound of what it has emitted (each event is paced, see
// Host::emit_paced). Past that it reads nothing and sleeps until
// the pages take some, a command comes or it is stopped; unread output stays
// in libssh, whose channel window then holds the server back. Input,
// resizes and stops go on meanwhile: Ctrl-C reaches the shell of a terminal
// that prints faster than the page paints.
//
// The asynchronous stack, not libssh2, because of what servers send to a
// terminal: to a tty that reads lines without echo, OpenSSH answers every
// write with an ignored packet as large as the write, and a paste that
// reaches such a program in one burst makes that packet larger than the
// 35,000 bytes libssh2 can take in (it ended the session). The set-up builds
// libssh to take in up to 4 MiB, beyond the channel's 2 MiB window.
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <span>
#include <stop_token>

#include <fmt/format.h>

#include "core/desktop_log.h"
#include "ssh/async_connect.h"
#include "ssh/async_shell.h"
#include "ssh/async_tcp.h"
#include "ssh/async_texts.h"
#include "ssh/terminal.h"
#include "ssh/texts.h"
#include "util/base64.h"
#include "util/flow_window.h"

namespace orvane::ssh {
namespace {

using namespace std::chrono_literals;

constexpr uint32_t kMinCols = 20;
constexpr uint32_t kMinRows = 8;
constexpr char kTerminalType[] = "xterm-256color";
constexpr size_t kReadBufferBytes = 16384;
// What the kernel may keep unsent of the input (limit_unsent_bytes).
constexpr int kMostUnsentBytes = 16 * 1024;
// A session in the middle of a key re-exchange takes no data and announces
// its end on nothing the thread sleeps on: input then looks again after this.
constexpr auto kSessionBusyRetry = 100ms;
// What an event costs beyond its bytes (its script, its JSON, its trip to the
// page), counted against the bound so that a shell that prints a few bytes at
// a time cannot pile up events without number while no page takes them.
constexpr size_t kEventCostBytes = 256;

using WriteWait = AsyncShellChannel::WriteWait;

// Input not yet taken by the channel, in order.
class PendingInput {
 public:
  bool empty() const { return pos_ == bytes_.size(); }
  std::span<const uint8_t> rest() const { return {bytes_.data() + pos_, bytes_.size() - pos_}; }
  void add(std::vector<uint8_t> bytes) {
    if (empty()) {
      bytes_ = std::move(bytes);
      pos_ = 0;
    } else {
      bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
    }
  }
  void clear() { taken(bytes_.size() - pos_); }
  void taken(size_t n) {
    pos_ += n;
    if (empty()) {
      bytes_.clear();
      pos_ = 0;
    }
  }

 private:
  std::vector<uint8_t> bytes_;
  size_t pos_ = 0;
};

// Sleeps until a command or the sender's end, or the stop flag; until the
// channel's wake-up while output is read or input waits for the server's
// window; until the pages take output while it is not read; and, while input
// waits for the socket to take the bytes libssh holds, until it does.
void wait_idle(const WakeFd& channel_wake, const AsyncShellChannel& channel, bool reading, const FlowWindow& out,
               WriteWait input_waits, const TerminalReceiver& receiver, const TerminalStopFlag& stop) {
  pollfd p[5] = {{receiver.wake_fd(), POLLIN, 0}, {stop.wake_fd(), POLLIN, 0}};
  nfds_t count = 2;
  // Output that is not read would keep the channel's wake-up readable; while
  // input waits for the window it is still needed, and stops once the
  // server's window for our reading is full.
  if (reading || input_waits == WriteWait::kWindow) p[count++] = {channel_wake.fd(), POLLIN, 0};
  if (!reading) p[count++] = {out.wake_fd(), POLLIN, 0};
  if (input_waits == WriteWait::kSocket) p[count++] = {channel.socket_fd(), POLLOUT, 0};
  const int timeout = input_waits == WriteWait::kSession ? static_cast<int>(kSessionBusyRetry.count()) : -1;
  (void)::poll(p, count, timeout);  // an error shows in the next pass
}

// Emits one read's output; its bytes count as out until the pages take it.
void emit_output(Host& host, const std::string& id, const char* data, size_t len,
                 const std::shared_ptr<FlowWindow>& out) {
  Json payload = Json::object();
  payload["id"] = id;
  payload["data"] = base64_encode(std::string_view(data, len));
  const size_t cost = len + kEventCostBytes;
  out->take(cost);
  host.emit_paced(texts::kEventTerminalOutput, payload, [out, cost] { out->give_back(cost); });
}

// Runs the shell until it ends or the terminal is stopped. An error ends the
// terminal with status "error".
std::expected<void, DesktopError> run_shell(const std::string& id, const RemoteConfig& cfg, uint32_t cols,
                                            uint32_t rows, TerminalReceiver& receiver, TerminalStopFlag& stop,
                                            Host& host, const AsyncSshTimings& timings) {
  auto conn = connect_ssh_with(cfg, timings, stop.token());
  if (!conn) return std::unexpected(conn.error());
  // A paste is all that ever waits in the socket: the kernel keeps little of
  // it unsent, so a resize or a keepalive goes out soon after it is made.
  limit_unsent_bytes((*conn)->socket_fd(), kMostUnsentBytes);
  auto wake = std::make_shared<WakeFd>();
  if (!wake->valid()) return std::unexpected(DesktopError::io(wake->error()));
  // Shared with the events still on their way, which may be taken after the
  // terminal has ended.
  auto out = std::make_shared<FlowWindow>(kTerminalOutputBound);
  if (!out->valid()) return std::unexpected(DesktopError::io(out->error()));
  std::expected<std::unique_ptr<AsyncShellChannel>, DesktopError> channel;
  {
    // Opening the channel and starting the shell wait for the server's
    // answers: a stop meanwhile shuts the connection down, which ends the
    // wait at once, whatever the link does. Once the shell runs, nothing
    // this thread does waits for the link, and a stop ends it at its next
    // pass with an orderly close.
    std::stop_callback on_stop(stop.token(), [c = conn->get()] { c->shut_down(async_texts::kCancelled); });
    channel = AsyncShellChannel::open(*conn, wake);
    if (!channel) return std::unexpected(channel.error());
    const auto started = (*channel)->start_shell(kTerminalType, std::max(cols, kMinCols), std::max(rows, kMinRows));
    if (!started) return std::unexpected(started.error());
  }
  AsyncShellChannel& shell = **channel;

  emit_ssh_terminal_status(host, id, texts::kStatusConnected, texts::kMessageConnected);
  PendingInput input;
  WriteWait input_waits = WriteWait::kNone;
  char buf[kReadBufferBytes];

  for (;;) {
    if (stop.is_set()) break;
    // Whatever happens from here on wakes the next wait.
    wake->clear();
    receiver.clear_wake();
    out->clear_wake();
    bool active = false;

    // Commands in order.
    for (;;) {
      SshTerminalCommand command;
      const auto status = receiver.try_receive(command);
      if (status == TerminalReceiver::Status::kEmpty) break;
      if (status == TerminalReceiver::Status::kDisconnected) {
        stop.set();
        break;
      }
      if (auto* bytes = std::get_if<TerminalInput>(&command)) {
        if (!bytes->bytes.empty()) input.add(std::move(bytes->bytes));
      } else if (auto* resize = std::get_if<TerminalResize>(&command)) {
        if (auto r = shell.resize(std::max(resize->cols, kMinCols), std::max(resize->rows, kMinRows)); !r) return r;
        active = true;
      } else {
        stop.set();
        break;
      }
    }

    if (!input.empty()) {
      auto written = shell.write_some(input.rest());
      if (!written) return std::unexpected(written.error());
      // The shell's side has ended: what it did not take is dropped, and the
      // rest of its output is read up to its end.
      if (written->ended) input.clear();
      input.taken(written->taken);
      input_waits = input.empty() ? WriteWait::kNone : written->wait;
      active = active || written->taken > 0;
    }

    const bool reading = out->has_room();
    if (reading) {
      auto read = shell.read_some(buf);
      if (!read) return std::unexpected(read.error());
      if (read->bytes > 0) {
        emit_output(host, id, buf, read->bytes, out);
        active = true;
      }
      if (read->end) break;
    }
    if (active) continue;
    wait_idle(*wake, shell, reading, *out, input.empty() ? WriteWait::kNone : input_waits, receiver, stop);
  }

  // The channel is freed without waiting (input the link has not taken yet
  // must not keep the terminal from ending), then the connection.
  channel->reset();
  return {};
}

}  // namespace

void run_ssh_terminal(std::string id, RemoteConfig cfg, uint32_t cols, uint32_t rows, TerminalReceiver receiver,
                      std::shared_ptr<TerminalStopFlag> stop, Host& host, AsyncSshTimings timings) {
  desktop_log(fmt::format("ssh_terminal start id={} host={} port={}", id, cfg.host, cfg.port));
  emit_ssh_terminal_status(host, id, texts::kStatusConnecting, texts::kMessageConnecting);
  std::expected<void, DesktopError> result;
  {
    // The queue's receiving end goes before the last status, so that once the
    // front end sees the terminal end, writes to it fail as closed.
    TerminalReceiver rx = std::move(receiver);
    result = run_shell(id, cfg, cols, rows, rx, *stop, host, timings);
  }
  // A terminal that was told to stop ends "closed", whatever failed on its
  // way out (a stop shuts a connection that is still setting up down).
  if (!result && !stop->is_set()) {
    const std::string& text = display_desktop_error(result.error());
    desktop_log(fmt::format("ssh_terminal error id={}: {}", id, text));
    emit_ssh_terminal_status(host, id, texts::kStatusError, text);
    return;
  }
  emit_ssh_terminal_status(host, id, texts::kStatusClosed, texts::kMessageClosed);
}

}  // namespace orvane::ssh
