#pragma once
// The interactive SSH terminal: one thread and one connection of the
// asynchronous stack per terminal id. The four command bodies only talk to that thread through its
// command queue and stop flag, kept in DesktopState::ssh_terminals; the thread
// alone touches the session. Output and state reach the front end as the
// app-wide events "ssh-terminal-output" {id, data (base64)} and
// "ssh-terminal-status" {id, status, message}.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "core/desktop_error.h"
#include "core/desktop_state.h"
#include "core/host.h"
#include "core/remote_config.h"
#include "ssh/async_session.h"
#include "ssh/terminal_queue.h"
#include "util/json.h"

namespace orvane {

// One running terminal's entry in DesktopState::ssh_terminals: the only
// sending end of its thread's command queue and its shared stop flag.
struct SshTerminalHandle {
  ssh::TerminalSender sender;
  std::shared_ptr<ssh::TerminalStopFlag> stop;
};

namespace ssh {

// What a terminal has emitted as output and its pages have not taken yet, at
// most (and one read more): past it the terminal reads no more of its
// channel until they take some, so that SSH's window holds the server back.
// Enough for a page to parse at full speed while the next events are on
// their way; little enough that it is never more than a moment's work
// behind, and that the memory of neither process grows.
inline constexpr size_t kTerminalOutputBound = 1 << 20;

// Argument `req` of start_ssh_terminal: a JSON object, or an array of the four
// values in this order.
struct SshTerminalStartRequest {
  std::string id;
  RemoteConfig cfg;
  std::optional<uint32_t> cols;  // absent: 100
  std::optional<uint32_t> rows;  // absent: 28

  static std::expected<SshTerminalStartRequest, std::string> from_json_value(const Json& v);
};

// Registers the terminal under the trimmed id (closing and stopping one
// already there) and starts its thread, which connects and reports through
// the events. Returns before the connection is made. `host` must outlive the
// thread (the application's host does).
std::expected<void, DesktopError> start_ssh_terminal(Host& host, DesktopState& state,
                                                     const SshTerminalStartRequest& req,
                                                     const AsyncSshTimings& timings = {});

// Queues the base64-decoded bytes to the terminal's shell.
std::expected<void, DesktopError> write_ssh_terminal(DesktopState& state, std::string_view id, std::string_view data);

// Queues a pseudo-terminal size change (raised to at least 20 x 8 by the thread).
std::expected<void, DesktopError> resize_ssh_terminal(DesktopState& state, std::string_view id, uint32_t cols,
                                                      uint32_t rows);

// Removes the terminal, sends it Close and sets its stop flag. An unknown id
// is no error.
std::expected<void, DesktopError> stop_ssh_terminal(DesktopState& state, std::string_view id);

// Emits "ssh-terminal-status" {id, status, message}.
void emit_ssh_terminal_status(Host& host, const std::string& id, std::string_view status, std::string_view message);

// Body of a terminal thread: connects, runs the shell until it ends, is
// stopped, or fails, and reports each step as a status event. Between passes
// that move nothing it sleeps until the channel, the queue or the stop flag
// wakes it; the connection's own threads send the keepalives and end a
// server that has gone silent (`timings`).
void run_ssh_terminal(std::string id, RemoteConfig cfg, uint32_t cols, uint32_t rows, TerminalReceiver receiver,
                      std::shared_ptr<TerminalStopFlag> stop, Host& host, AsyncSshTimings timings);

}  // namespace ssh
}  // namespace orvane
