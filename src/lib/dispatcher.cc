#include "lib/dispatcher.h"

#include <exception>
#include <thread>

namespace orvane {

Dispatcher::Dispatcher(const CommandTable& table, Host& host, DesktopState& state)
    : table_(table), host_(host), state_(state) {}

void Dispatcher::run(const Command& command, Call& call) {
  Reply reply;
  try {
    CommandContext ctx{call, host_, state_, ArgReader(call, host_)};
    reply = command.body(ctx);
  } catch (const std::exception& e) {
    // Bodies return their errors; an escaped exception is a fault, still
    // answered so the page's call never hangs.
    reply = std::unexpected(std::string(e.what()));
  } catch (...) {
    reply = std::unexpected(std::string("command failed"));
  }
  call.respond(std::move(reply));
}

bool Dispatcher::dispatch_command(Call call) {
  const Command* command = table_.find(call.name);
  if (command == nullptr) return false;
  if (command->kind == CommandKind::Sync) {
    serial_.post([this, command, call = std::move(call)]() mutable { run(*command, call); });
  } else {
    std::thread([this, command, call = std::move(call)]() mutable { run(*command, call); }).detach();
  }
  return true;
}

}  // namespace orvane
