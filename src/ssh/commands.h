#pragma once
// The commands of SSH access.
#include "core/command.h"

namespace orvane::ssh {

// Adds start_ssh_terminal, write_ssh_terminal, resize_ssh_terminal,
// stop_ssh_terminal and import_local_ssh_hosts (all synchronous).
void register_commands(CommandTable& table);

}  // namespace orvane::ssh
