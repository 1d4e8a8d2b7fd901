#pragma once
// The fifteen team_space_ commands. All are synchronous: each body runs on
// the dispatcher's serial worker, works on local files (the push also makes
// one HTTP request) and answers a JSON value or one error text.
#include "core/command.h"

namespace orvane::team_space {

void register_commands(CommandTable& table);

}  // namespace orvane::team_space
