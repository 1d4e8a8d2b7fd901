/*
 * Ties the state, command table and dispatcher together and stops the workers once.
 */
#include "lib/program.h"

#include "core/desktop_log.h"
#include "lib/command_table.h"

namespace orvane {

Program::Program(Host& host) : table_(build_command_table()), dispatcher_(table_, host, state_) {}

Program::~Program() { shutdown(); }

bool Program::shutdown(std::chrono::milliseconds bound) {
  // The destructor calls this again after an explicit shutdown; the flag makes that a no-op.
  if (shut_down_) return true;
  shut_down_ = true;
  const bool joined = state_.workers.shutdown(bound);
  if (!joined) desktop_log("shutdown: some work did not end in time");
  return joined;
}

}  // namespace orvane
