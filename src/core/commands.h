#pragma once
#include "core/command.h"

namespace orvane::core {

// Registers write_desktop_log, desktop_log_file, load_desktop_config,
// save_desktop_config, secret_get, secret_set and secret_del.
void register_commands(CommandTable& table);

}  // namespace orvane::core
