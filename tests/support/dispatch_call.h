#pragma once
// Calls one command of a Program's real command table the way the bridge
// does (sync bodies on its serial worker, async ones on its task pool) and
// waits for its one answer.
#include <future>
#include <optional>
#include <string>

#include "core/command.h"
#include "lib/program.h"
#include "util/json.h"

namespace orvane::testing {

// The command's reply; nullopt when the dispatcher has no such command (no
// answer will ever come then).
inline std::optional<Reply> dispatch_call(Program& program, const std::string& name, const Json& args) {
  std::promise<Reply> answer;
  auto f = answer.get_future();
  Call c;
  c.name = name;
  c.payload = args;
  c.respond = [&answer](Reply r) { answer.set_value(std::move(r)); };
  if (!program.dispatcher().dispatch_command(std::move(c))) return std::nullopt;
  return f.get();
}

}  // namespace orvane::testing
