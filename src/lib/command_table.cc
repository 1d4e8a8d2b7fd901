#include "lib/command_table.h"

#include "core/commands.h"
#include "launch/commands.h"
#include "ssh/commands.h"
#include "sync/commands.h"

namespace orvane {

CommandTable build_command_table() {
  CommandTable table;
  core::register_commands(table);
  ssh::register_commands(table);
  launch::register_commands(table);
  sync::register_commands(table);
  return table;
}

}  // namespace orvane
