#pragma once
// The native end of the command bridge: finds a command by its exact name and
// runs its body, answering the call exactly once. Synchronous commands run on
// the state's serial worker in call order, the page's log lines and the
// credential store's calls each on a worker of their own in call order;
// asynchronous ones, and the
// synchronous ones that wait on a network peer (CommandKind::Parallel), each
// run as a job of its task pool and answer when they finish (a job the pool
// refuses is answered with the pool's text, one it drops unrun at shutdown
// with kShuttingDownText). The dispatcher holds no logic of any
// command and never logs. It must outlive every job it posted: shut the
// state's Workers down before destroying it (Program does).
#include <memory>
#include <optional>
#include <string_view>

#include "core/command.h"

namespace orvane {

class Dispatcher {
 public:
  Dispatcher(const CommandTable& table, Host& host, DesktopState& state);

  // False, without answering, when the name is not in the table (the bridge
  // then answers "Command {} not found"). Otherwise takes the call over and
  // returns true. Callable from any thread.
  bool dispatch_command(Call call);

  // How the command of that name runs; nullopt for a name the table does
  // not know. Callable from any thread.
  std::optional<CommandKind> kind_of(std::string_view name) const;

 private:
  void run(const Command& command, PendingCall& pending);

  const CommandTable& table_;
  Host& host_;
  DesktopState& state_;
};

}  // namespace orvane
