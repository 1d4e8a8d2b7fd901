#pragma once
// The commands of the remote file system.
#include "core/command.h"

namespace orvane::remote_fs {

// Adds every remote_fs_* and desktop_fs_* command: calls the register
// function of each file group below.
void register_commands(CommandTable& table);

}  // namespace orvane::remote_fs
