#include "lib/dispatcher.h"

#include <exception>
#include <memory>

namespace orvane {

Dispatcher::Dispatcher(const CommandTable& table, Host& host, DesktopState& state)
    : table_(table), host_(host), state_(state) {}

void Dispatcher::run(const Command& command, PendingCall& pending) {
  Call& call = pending.call();
  Reply reply;
  try {
    CommandContext ctx{call, host_, state_, ArgReader(call, host_), state_.workers.calls_stop.get_token()};
    reply = command.body(ctx);
  } catch (const std::exception& e) {
    // Bodies return their errors; an escaped exception is a fault, still
    // answered so the page's call never hangs.
    reply = std::unexpected(std::string(e.what()));
  } catch (...) {
    reply = std::unexpected(std::string("command failed"));
  }
  pending.respond(std::move(reply));
}

std::optional<CommandKind> Dispatcher::kind_of(std::string_view name) const {
  const Command* command = table_.find(name);
  if (command == nullptr) return std::nullopt;
  return command->kind;
}

bool Dispatcher::dispatch_command(Call call) {
  const Command* command = table_.find(call.name);
  if (command == nullptr) return false;
  // Sync bodies keep the call order among themselves, and Log and Keyring
  // bodies among theirs; a Parallel one waits on a network peer and must not
  // hold the serial worker meanwhile.
  TaskPool& pool = command->kind == CommandKind::Sync      ? state_.workers.serial
                   : command->kind == CommandKind::Log     ? state_.workers.log
                   : command->kind == CommandKind::Keyring ? state_.workers.keyring
                                                           : state_.workers.tasks;
  // The call is shared so that a refused job can still answer it; one the
  // pool drops unrun at shutdown answers itself.
  auto shared = std::make_shared<PendingCall>(std::move(call), std::string(kShuttingDownText));
  auto posted = pool.post([this, command, shared] { run(*command, *shared); });
  if (!posted) shared->respond(std::unexpected(posted.error()));
  return true;
}

}  // namespace orvane
