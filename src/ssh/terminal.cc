/*
 * Starts, feeds, resizes and stops interactive SSH terminals, each run by its own thread and
 * reached through a handle in the locked map state.ssh_terminals. A start puts the handle in the
 * map and spawns the thread; later calls look the handle up by its trimmed id and queue a message
 * for that thread, so none of them touches the connection itself. Leaving the map and being told
 * to end go together: whoever takes a running terminal's handle out also closes its queue and sets
 * its stop flag.
 */
#include "ssh/terminal.h"


#include "core/desktop_log.h"
#include "ssh/terminal_input.h"
#include "ssh/text_util.h"
#include "ssh/texts.h"
#include "util/json_decode.h"

namespace orvane::ssh {
namespace {

// Each default stands in separately: a request with cols 120 and no rows starts at 120 by 28.
constexpr uint32_t kDefaultCols = 100;
constexpr uint32_t kDefaultRows = 28;

// Tells the thread of a handle just taken out of the map to end.
void close_and_stop(std::shared_ptr<SshTerminalHandle> handle) {
  // The send result is ignored because the thread may have ended already; the stop flag is set
  // either way, so ending does not depend on the queue.
  if (!handle) return;
  (void)handle->sender.send(TerminalClose{});
  handle->stop->set();
}

}  // namespace

std::expected<SshTerminalStartRequest, std::string> SshTerminalStartRequest::from_json_value(const Json& v) {
  // Built once, on the first call, and reused by later ones.
  static const RecordSchema<SshTerminalStartRequest> schema =
      RecordSchema<SshTerminalStartRequest>("SshTerminalStartRequest")
          .required("id", &SshTerminalStartRequest::id)
          .required("cfg", &SshTerminalStartRequest::cfg)
          .optional("cols", &SshTerminalStartRequest::cols)
          .optional("rows", &SshTerminalStartRequest::rows);
  return schema.decode(v);
}

std::expected<void, DesktopError> start_ssh_terminal(Host& host, DesktopState& state,
                                                     const SshTerminalStartRequest& req,
                                                     const AsyncSshTimings& timings) {
  // The trimmed id is the map key, and the other calls trim theirs too, so " a " and "a" name the
  // same terminal.
  const std::string id(trim_unicode(req.id));
  if (id.empty()) return std::unexpected(DesktopError::message(texts::kTerminalIdRequired));
  desktop_log("command start_ssh_terminal id=" + id + " host=" + req.cfg.host);

  auto [sender, receiver] = make_terminal_queue();
  auto stop = std::make_shared<TerminalStopFlag>();
  // The thread sleeps on the queue's and the stop flag's descriptors beside
  // its socket; without them it could not be told anything.
  for (const int err : {receiver.wake_error(), stop->wake_error()}) {
    if (err != 0) return std::unexpected(DesktopError::message(texts::kTerminalThreadFailed + os_error_text(err)));
  }
  auto handle = std::make_shared<SshTerminalHandle>(SshTerminalHandle{std::move(sender), stop});
  {
    auto terminals = state.ssh_terminals.lock();
    if (!terminals) return std::unexpected(terminals.error());
    auto& map = **terminals;
    // A start under an id in use replaces that terminal. The old thread is told to end but not
    // waited for, so it may still be finishing when the new one starts.
    if (auto it = map.find(id); it != map.end()) {
      auto old = std::move(it->second);
      map.erase(it);
      close_and_stop(std::move(old));
    }
    // Entered before the thread exists, so a failed spawn has to take it out again below.
    map[id] = handle;
  }

  // The registry owns the thread: at shutdown it closes the queue and sets
  // the stop flag, exactly as stop_ssh_terminal does, then joins it.
  auto started = state.workers.threads.spawn(
      "ssh terminal " + id,
      [id, cfg = req.cfg, cols = req.cols.value_or(kDefaultCols), rows = req.rows.value_or(kDefaultRows),
       receiver = std::move(receiver), stop, &host, timings](std::stop_token) mutable {
        // cfg is a copy because the thread outlives the request; host is held by reference and
        // must outlive the thread.
        run_ssh_terminal(id, std::move(cfg), cols, rows, std::move(receiver), stop, host, timings);
      },
      [handle] { close_and_stop(handle); });
  if (!started) {
    // No thread: take our handle back out so the id does not look alive.
    if (auto terminals = state.ssh_terminals.lock()) {
      auto& map = **terminals;
      // The lock was released in between, so another start may have put its own handle under this
      // id; only ours is erased.
      if (auto it = map.find(id); it != map.end() && it->second == handle) map.erase(it);
    }
    return std::unexpected(DesktopError::message(texts::kTerminalThreadFailed + started.error()));
  }
  return {};
}

std::expected<void, DesktopError> write_ssh_terminal(DesktopState& state, std::string_view id, std::string_view data) {
  // Decoded before the lock is taken, so large input does not hold up other terminals, and bad
  // input is reported even for an unknown id.
  auto bytes = decode_terminal_input(data);
  if (!bytes) return std::unexpected(DesktopError::message(texts::kTerminalInputNotBase64 + bytes.error()));
  auto terminals = state.ssh_terminals.lock();
  if (!terminals) return std::unexpected(terminals.error());
  auto it = (*terminals)->find(std::string(trim_unicode(id)));
  if (it == (*terminals)->end()) return std::unexpected(DesktopError::message(texts::kTerminalNotConnected));
  // Sent under the lock, so no stop or replacement can come between lookup and send. An id can
  // still be in the map when its queue refuses input, hence the separate error.
  if (!it->second->sender.send(TerminalInput{std::move(*bytes)})) {
    return std::unexpected(DesktopError::message(texts::kTerminalInputClosed));
  }
  return {};
}

std::expected<void, DesktopError> resize_ssh_terminal(DesktopState& state, std::string_view id, uint32_t cols,
                                                      uint32_t rows) {
  auto terminals = state.ssh_terminals.lock();
  if (!terminals) return std::unexpected(terminals.error());
  auto it = (*terminals)->find(std::string(trim_unicode(id)));
  if (it == (*terminals)->end()) return std::unexpected(DesktopError::message(texts::kTerminalNotConnected));
  if (!it->second->sender.send(TerminalResize{cols, rows})) {
    return std::unexpected(DesktopError::message(texts::kTerminalResizeClosed));
  }
  return {};
}

std::expected<void, DesktopError> stop_ssh_terminal(DesktopState& state, std::string_view id) {
  desktop_log("command stop_ssh_terminal id=" + std::string(id));
  auto terminals = state.ssh_terminals.lock();
  if (!terminals) return std::unexpected(terminals.error());
  auto& map = **terminals;
  // An unknown id counts as success, so stopping twice gives no error. The call returns without
  // waiting for the thread to end.
  if (auto it = map.find(std::string(trim_unicode(id))); it != map.end()) {
    auto handle = std::move(it->second);
    map.erase(it);
    close_and_stop(std::move(handle));
  }
  return {};
}

void emit_ssh_terminal_status(Host& host, const std::string& id, std::string_view status, std::string_view message) {
  Json payload = Json::object();
  payload["id"] = id;
  payload["status"] = status;
  payload["message"] = message;
  host.emit(texts::kEventTerminalStatus, payload);
}

}  // namespace orvane::ssh
