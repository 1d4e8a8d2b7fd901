#pragma once
// The eight desktop_fs_* commands, all asynchronous (each call a job of the
// task pool, answering its result or the display text of its DesktopError).
#include "core/command.h"

namespace orvane::remote_fs {

void register_desktop_fs_commands(CommandTable& table);

}  // namespace orvane::remote_fs
