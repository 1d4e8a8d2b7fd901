/*
 * Builds the command table by passing one table through each subsystem's register_commands in
 * turn; commands of a subsystem not called here cannot be found by the dispatcher.
 */
#include "lib/command_table.h"

#include "core/commands.h"
#include "launch/commands.h"
#include "remote_fs/commands.h"
#include "ssh/commands.h"
#include "sync/commands.h"
#include "team_space/commands.h"

namespace orvane {

CommandTable build_command_table() {
  CommandTable table;
  core::register_commands(table);
  ssh::register_commands(table);
  launch::register_commands(table);
  remote_fs::register_commands(table);
  sync::register_commands(table);
  team_space::register_commands(table);
  return table;
}

}  // namespace orvane
