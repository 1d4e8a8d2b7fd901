#pragma once
// Registers the remote window and navigation commands: open_remote_window
// (asynchronous), navigate_app_url, return_to_manager and open_external_url
// (synchronous).
#include "core/command.h"

namespace orvane::launch {

void register_remote_window_commands(CommandTable& table);

}  // namespace orvane::launch
